// The credential store contract for the copy between stores: rows imported as they are stored
// export as they were, page by page, and serve as the store's own.

#include "contract/stores/credential_store_contract.hpp"

namespace sentrel::testing {
namespace {

// The copy between stores: the machine tables' rows written as they are read back as they are,
// page by page after a key of bytes too, and serve as the store's own: a token looked up by its
// digest, a secret id spent.
TYPED_TEST(CredentialStoreContract, ImportedRowsExportAsTheyWereInPages) {
    using base::StoredRow;
    using base::StoredValue;
    const auto text = [](const char* value) { return StoredValue(std::string(value)); };
    const auto number = [](std::int64_t value) { return StoredValue(value); };
    const std::vector<std::vector<StoredRow>> rows = {
        {{text("deployer"), text("role-1"), number(0), number(600), StoredValue(true), text("[\"deploy\"]")},
         {text("reader"), text("role-2"), number(60), number(3600), StoredValue(false), text("[]")}},
        {{text("accessor-1"), StoredValue(digest("accessor-1")), text("deployer"), number(0), number(2)},
         {text("accessor-2"), StoredValue(digest("accessor-2")), text("reader"), number(4102444800), number(-1)}},
        {{text("builds"), text("https://cluster.example/keys"), text("[\"runner\"]"), text("[\"builds\"]"),
          number(900), StoredValue{}, text("[]")}},
        {{StoredValue(digest("endless")), text("approle:deployer"), text("[\"deploy\"]"), number(0), StoredValue(true),
          number(3600), number(1700000000), text("approle"), text("deployer"), number(1700000000)},
         {StoredValue(digest("ending")), text("approle:reader"), text("[]"), number(4102444800), StoredValue(false),
          number(60), number(1700000001), StoredValue{}, StoredValue{}, StoredValue{}}},
    };
    const std::vector<std::string_view> tables = {"approle_roles", "app_secret_ids", "k8s_roles", "app_tokens"};
    const auto table_named = [](std::string_view name) -> const base::StoredTable& {
        return *std::ranges::find(database::copied_credential_tables, name, &base::StoredTable::name);
    };
    StoredRow second = rows[2][0];
    second[0] = text("second");
    const std::vector<StoredRow> half_wrong = {second, {text("other")}};
    const std::vector<std::string> k8s_names = {"builds"};
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < tables.size(); ++i) {
            const auto& table = table_named(tables[i]);
            EXPECT_EQ(take(co_await store.import_rows(table, rows[i])), rows[i].size()) << table.name;
            EXPECT_EQ(co_await exported_rows(store, table, 1), sorted(rows[i])) << table.name;
        }
        const auto endless = take(co_await store.lookup_app_token(digest("endless")));
        EXPECT_EQ(endless.value_or(database::AppToken{}).entity, "approle:deployer");
        EXPECT_EQ(take(co_await store.consume_secret_id("deployer", digest("accessor-1"))), "accessor-1");
        // A row of another shape changes nothing: the page is one transaction.
        EXPECT_FALSE(co_await store.import_rows(table_named("k8s_roles"), half_wrong));
        EXPECT_EQ(take(co_await store.list_k8s_role_names()), k8s_names);
    });
}

}  // namespace
}  // namespace sentrel::testing

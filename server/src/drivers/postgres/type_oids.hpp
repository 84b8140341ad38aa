#pragma once
// The built-in types that the PostgreSQL driver binds and reads, by type OID, and the wire
// formats of values.

#include <array>

#include <libpq-fe.h>

namespace sentrel::drivers::detail {

// Type OIDs of the built-in types this wrapper binds and reads.
constexpr Oid bool_oid = 16;
constexpr Oid bytea_oid = 17;
constexpr Oid name_oid = 19;
constexpr Oid int8_oid = 20;
constexpr Oid int2_oid = 21;
constexpr Oid int4_oid = 23;
constexpr Oid text_oid = 25;
constexpr Oid json_oid = 114;
constexpr Oid bpchar_oid = 1042;
constexpr Oid varchar_oid = 1043;
constexpr Oid text_array_oid = 1009;
constexpr Oid jsonb_oid = 3802;

constexpr int text_format = 0;
constexpr int binary_format = 1;

constexpr std::array<unsigned, 4> text_types{text_oid, varchar_oid, bpchar_oid, name_oid};
constexpr std::array<unsigned, 3> integer_types{int8_oid, int4_oid, int2_oid};
constexpr std::array<unsigned, 1> bool_types{bool_oid};
constexpr std::array<unsigned, 1> bytea_types{bytea_oid};
constexpr std::array<unsigned, 2> json_types{jsonb_oid, json_oid};

}  // namespace sentrel::drivers::detail

#include "drivers/mysql/errors.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

namespace sentrel::drivers::detail {

SqlError connection_error(MYSQL* db) { return SqlError{static_cast<int>(mysql_errno(db)), mysql_error(db)}; }

SqlError statement_error(MYSQL_STMT* handle) {
    return SqlError{static_cast<int>(mysql_stmt_errno(handle)), mysql_stmt_error(handle)};
}

bool means_connection_lost(unsigned int code) {
    switch (code) {
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_SERVER_LOST_EXTENDED:
        case CR_COMMANDS_OUT_OF_SYNC:
        case CR_MALFORMED_PACKET:
        case CR_ERR_NET_READ:
        case CR_ERR_NET_WRITE:
        case ER_CONNECTION_KILLED:
        case ER_SERVER_SHUTDOWN: return true;
        default: return false;
    }
}

bool needs_new_prepare(unsigned int code) { return code == ER_NEED_REPREPARE || code == CR_NEW_STMT_METADATA; }

bool invalidates_statement(unsigned int code) {
    return means_connection_lost(code) || needs_new_prepare(code) || code == ER_UNKNOWN_STMT_HANDLER;
}

}  // namespace sentrel::drivers::detail

#pragma once
// The shared base records: schemes, credentials, administrators, realms and sessions.

#include "sentrel_client/models/admin.hpp"
#include "sentrel_client/models/auth_scheme.hpp"
#include "sentrel_client/models/password_input.hpp"
#include "sentrel_client/models/realm.hpp"
#include "sentrel_client/models/session_data.hpp"
#include "sentrel_client/models/user_pass.hpp"

// Operator commands: workspaces, accounts, tokens and the demonstration workspace.
#pragma once

#include <memory>
#include <string>

#include "corvanta/error.h"

namespace corvanta::backend {

class Database;

struct AdminOptions {
    std::string dataDir;
    std::string postgresUrl;
};

// Opens the data folder's database (or the PostgreSQL one) for a one-off operator command,
// with one connection, and brings its schema up to date.
Result<std::unique_ptr<Database>> openAdminDatabase(const AdminOptions& o);

// Answers the new tenant's id.
Result<std::string> createTenant(const AdminOptions& o, const std::string& slug,
                                 const std::string& name);
// Makes (or reuses) the account for `email`, sets its password when given (at least 8
// characters) and makes it an active member of the tenant `slug` with `role`. Answers the
// account id.
Result<std::string> createUser(const AdminOptions& o, const std::string& slug,
                               const std::string& email, const std::string& role,
                               const std::string& password, const std::string& fullName);
// An access token for an existing account, in a new sign-in session of its own.
Result<std::string> issueToken(const AdminOptions& o, const std::string& email, long long ttl);
// The workspace "demo" with an admin account; answers the text to print (the generated
// password once, or a note when the workspace exists already).
Result<std::string> seedDemo(const AdminOptions& o);

}  // namespace corvanta::backend

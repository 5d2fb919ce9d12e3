// Tables of sign-in and mail. None is served under /rest/v1: only the sign-in endpoints, the
// server functions and the operator commands read and write them.
#include "corvanta/backend/accounts.h"
#include "session_gate.h"

namespace corvanta::backend {

void registerAccountTables(Registry& r) {
    using T = ColumnType;

    // One row per signed-in device session; revoked by sign-out or by a reused refresh token.
    // Times the server compares are integers (ms since the epoch) in both engines.
    r.add(TableBuilder("auth_sessions")
              .uuidKey()
              .col("user_id", T::Uuid)
              .notNull()
              .col("aal", T::Text)
              .notNull()
              .def("\"aal1\"")
              .col("user_agent", T::Text)
              .col("created_ms", T::Integer)
              .notNull()
              .col("refreshed_ms", T::Integer)
              .col("revoked_ms", T::Integer)
              .index("auth_sessions_user_id_idx", {"user_id"})
              .internal()
              .access(Who::Nobody, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());

    // Refresh tokens, stored as SHA-256 of the token. Each is used once: a refresh marks it
    // used and issues the next one of the same session; presenting a used one revokes the
    // whole session.
    r.add(TableBuilder("auth_refresh_tokens")
              .uuidKey()
              .col("session_id", T::Uuid)
              .notNull()
              .col("token_hash", T::Text)
              .notNull()
              .col("created_ms", T::Integer)
              .notNull()
              .col("used_ms", T::Integer)
              .unique("auth_refresh_tokens_token_hash_key", {"token_hash"})
              .index("auth_refresh_tokens_session_id_idx", {"session_id"})
              .internal()
              .access(Who::Nobody, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());

    // One-time e-mail codes: salted SHA-256 of the digits, an expiry, a count of wrong tries
    // and the time of use. A new code replaces the unused ones of the account.
    r.add(TableBuilder("auth_codes")
              .uuidKey()
              .col("user_id", T::Uuid)
              .notNull()
              .col("salt", T::Text)
              .notNull()
              .col("code_hash", T::Text)
              .notNull()
              .col("purpose", T::Text)
              .notNull()
              .col("expires_ms", T::Integer)
              .notNull()
              .col("attempts", T::Integer)
              .notNull()
              .def("0")
              .col("used_ms", T::Integer)
              .col("created_ms", T::Integer)
              .notNull()
              .index("auth_codes_user_id_idx", {"user_id"})
              .internal()
              .access(Who::Nobody, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());

    // Every message the service sends, whether or not a relay delivered it.
    r.add(TableBuilder("mail_log")
              .uuidKey()
              .col("tenant_id", T::Uuid)
              .col("to_address", T::Text)
              .notNull()
              .col("subject", T::Text)
              .notNull()
              .col("body_text", T::Text)
              .notNull()
              .col("kind", T::Text)
              .notNull()
              .col("status", T::Text)
              .notNull()
              .col("error", T::Text)
              .col("created_ms", T::Integer)
              .notNull()
              .col("sent_ms", T::Integer)
              .index("mail_log_created_ms_idx", {"created_ms"})
              .internal()
              .access(Who::Nobody, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());

    // Ending a membership or removing an account revokes the account's sessions, whoever
    // writes it; on PostgreSQL every revocation and member change is announced to all
    // processes (see session_gate.h).
    r.addMigration({2026121502, "sessions end with their membership or account",
                    sessionTriggersSql(Dialect::Sqlite), sessionTriggersSql(Dialect::Postgres)});
}

}  // namespace corvanta::backend

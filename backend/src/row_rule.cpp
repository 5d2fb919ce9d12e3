/*
 * Turns a table's row rule and one caller into a RowAccess, which lists the alternative grounds on
 * which a row is reachable. It then renders that access in one of two ways: as an OR of SQL
 * conditions with bound parameters, or as a test of one JSON row in memory. Both renderings start
 * from rowAccess, so their branches match one to one. sameColumnValue compares values through
 * jsonToSql, so a match in memory matches what the engine would match. ruleColumns lists the
 * columns the memory test reads, so an event that carries only part of a row can still be judged.
 */
#include "row_rule.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "accounts_store.h"
#include "sql.h"

namespace corvanta::backend {
namespace {

std::string qualified(const Table& t, const std::string& column) {
    // Both the table name and the column go through quoteIdent and are joined by a dot, so the
    // condition names its column together with its table.
    return quoteIdent(t.name) + "." + quoteIdent(column);
}

// Returns null both for a non-object row and for an absent key, so the callers treat either case
// as a column the row does not carry, and that never matches.
const Json* field(const Json& row, const std::string& column) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(column);
    return it == row.end() ? nullptr : &*it;
}

}  // namespace

// Nobody, and Authenticated with an anonymous caller, fall through with no tenants, so only the
// read-only branches below can grant anything. Anyone, and Authenticated with a signed-in caller,
// return everything at once and skip those branches. Any other Who is a workspace role, and its
// tenant ids come from caller.tenantsFor(who).
RowAccess rowAccess(const Table& t, const Caller& caller, Who who, bool forSelect) {
    RowAccess a;
    switch (who) {
        case Who::Nobody:
            break;
        case Who::Anyone:
            a.everything = true;
            return a;
        case Who::Authenticated:
            if (!caller.anonymous) {
                a.everything = true;
                return a;
            }
            break;
        default:
            // A table with no tenant column gets no tenant alternative, so a role-based rule on it
            // can grant only through the self, e-mail or public branches.
            if (!t.tenantColumn.empty()) a.tenants = caller.tenantsFor(who);
            break;
    }
    // Own rows are readable; writing them still needs the role (no self-promotion).
    if (forSelect && !t.rule.selfColumn.empty() && !caller.anonymous && who != Who::Nobody)
        a.selfId = caller.userId;
    // Unlike the self branch, this one does not test who, so even under a Nobody read rule a
    // signed-in caller can read the rows that carry their e-mail.
    if (forSelect && !t.rule.emailColumn.empty() && !caller.anonymous && !caller.email.empty())
        a.email = lowerText(caller.email);
    // Nothing about the caller is checked here, so anonymous readers get the public rows too.
    a.publicRows = forSelect && !t.rule.publicWhere.empty();
    return a;
}

std::optional<std::string> visibilitySql(SqlBuilder& b, const Table& t, const Caller& caller,
                                         Who who, bool forSelect) {
    // The result is "" for every row and nullopt for none. Otherwise it is one parenthesised OR of
    // the alternatives, such as (tenant IN (p1, p2) OR lower(email) = p3), where each p is a
    // parameter taken from b.
    RowAccess a = rowAccess(t, caller, who, forSelect);
    if (a.everything) return std::string();
    if (a.nothing()) return std::nullopt;
    std::vector<std::string> parts;
    // Each tenant id is bound as a Uuid parameter and is never spliced into the SQL text.
    if (!a.tenants.empty()) {
        std::string s = qualified(t, t.tenantColumn) + " IN (";
        for (size_t i = 0; i < a.tenants.size(); ++i)
            s += (i ? ", " : "") + b.param(ColumnType::Uuid, SqlValue::text(a.tenants[i]));
        parts.push_back(s + ")");
    }
    if (a.selfId) {
        // build() rejects a self column that the table lacks, and selfId is set only when
        // selfColumn is non-empty, so this lookup finds the column.
        const Column* c = t.column(t.rule.selfColumn);
        parts.push_back(qualified(t, c->name) + " = " +
                        b.param(c->type, SqlValue::text(*a.selfId)));
    }
    // lower() on the column meets a.email, which rowAccess has already lower-cased, so neither
    // side's case affects the match.
    if (a.email)
        parts.push_back("lower(" + qualified(t, t.rule.emailColumn) +
                        ") = " + b.param(ColumnType::Text, SqlValue::text(*a.email)));
    // The public conditions are joined by AND inside their own parentheses, so together they form
    // a single alternative of the outer OR. A value that jsonToSql cannot convert binds as NULL,
    // and "col = NULL" is never true in SQL, so that condition matches no row.
    if (a.publicRows) {
        std::string s;
        for (const auto& [col, json] : t.rule.publicWhere) {
            const Column* c = t.column(col);
            auto v = jsonToSql(t, *c, Json::parse(json));
            s += (s.empty() ? "" : " AND ") + qualified(t, col) + " = " +
                 b.param(c->type, v ? *v : SqlValue::null());
        }
        parts.push_back("(" + s + ")");
    }
    std::string sql = "(";
    for (size_t i = 0; i < parts.size(); ++i) sql += (i ? " OR " : "") + parts[i];
    return sql + ")";
}

bool sameColumnValue(const Table& t, const Column& c, const Json& rowValue, const Json& value) {
    // A failed conversion or a NULL on either side gives false. Otherwise the kind and the text
    // must both agree, so an id given in upper case matches its lower-case form once jsonToSql has
    // lower-cased it.
    auto a = jsonToSql(t, c, rowValue);
    auto b = jsonToSql(t, c, value);
    // NULL equals nothing in SQL, itself included.
    if (!a || !b || a->kind == SqlValue::Kind::Null || b->kind == SqlValue::Kind::Null)
        return false;
    return a->kind == b->kind && a->asText() == b->asText();
}

bool rowVisible(const Table& t, const Caller& caller, const Json& row) {
    // Uses the table's select rule with forSelect set to true and mirrors visibilitySql branch for
    // branch. Each alternative returns true as soon as it holds.
    RowAccess a = rowAccess(t, caller, t.rule.select, true);
    if (a.everything) return true;
    if (!a.tenants.empty()) {
        const Column* c = t.column(t.tenantColumn);
        // A row that lacks the tenant column skips this branch instead of failing.
        if (const Json* v = field(row, c->name))
            for (const auto& tenant : a.tenants)
                if (sameColumnValue(t, *c, *v, tenant)) return true;
    }
    if (a.selfId) {
        const Column* c = t.column(t.rule.selfColumn);
        if (const Json* v = field(row, c->name); v && sameColumnValue(t, *c, *v, *a.selfId))
            return true;
    }
    if (a.email) {
        const Json* v = field(row, t.rule.emailColumn);
        // An e-mail value that is not a string never matches. Lower-casing here mirrors the
        // lower() used in the SQL face.
        if (v && v->is_string() && lowerText(v->get<std::string>()) == *a.email) return true;
    }
    if (a.publicRows) {
        // Every condition must hold: a missing column, or a value that differs after conversion,
        // makes all false. The stored JSON text is parsed again on each call.
        bool all = true;
        for (const auto& [col, json] : t.rule.publicWhere) {
            const Json* v = field(row, col);
            all = all && v && sameColumnValue(t, *t.column(col), *v, Json::parse(json));
        }
        if (all) return true;
    }
    return false;
}

std::vector<std::string> ruleColumns(const Table& t) {
    // Keeps the order primary key, tenant, self, e-mail, then the public columns, and skips empty
    // names and repeats. A self column that is also the primary key therefore appears once. The
    // primary key is kept even though rowVisible does not read it, so a slimmed event still
    // identifies its row.
    std::vector<std::string> out;
    auto add = [&](const std::string& c) {
        if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    };
    add(t.primaryKey);
    add(t.tenantColumn);
    add(t.rule.selfColumn);
    add(t.rule.emailColumn);
    for (const auto& [col, json] : t.rule.publicWhere) add(col);
    return out;
}

}  // namespace corvanta::backend

// One SQL statement over a plain libpq connection, for the PostgreSQL benchmarks' own set-up and probes.
#pragma once

#include <stdexcept>
#include <string>

#include <libpq-fe.h>

namespace Qelvaris {
namespace bench {

// Runs `sql`; the first value of its answer, if any. Throws unless it returned rows or `expected`.
inline std::string runSql(PGconn* connection, const std::string& sql, ExecStatusType expected = PGRES_COMMAND_OK) {
    PGresult* result = PQexec(connection, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::string value = status == PGRES_TUPLES_OK && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    const std::string error = PQresultErrorMessage(result);
    PQclear(result);
    if (status != PGRES_TUPLES_OK && status != expected) throw std::runtime_error(sql + ": " + error);
    return value;
}

// Within a COPY FROM STDIN: sends the rows gathered in `chunk` once it holds a megabyte, or when `last`, and empties
// it.
inline void sendCopyChunk(PGconn* connection, std::string& chunk, bool last) {
    if (chunk.size() <= (1 << 20) && !last) return;
    if (PQputCopyData(connection, chunk.data(), static_cast<int>(chunk.size())) != 1)
        throw std::runtime_error(PQerrorMessage(connection));
    chunk.clear();
}

// Ends a COPY FROM STDIN; throws unless every row was taken.
inline void endCopy(PGconn* connection) {
    if (PQputCopyEnd(connection, nullptr) != 1) throw std::runtime_error(PQerrorMessage(connection));
    for (PGresult* result; (result = PQgetResult(connection));) {
        const bool failed = PQresultStatus(result) != PGRES_COMMAND_OK;
        PQclear(result);
        if (failed) throw std::runtime_error(PQerrorMessage(connection));
    }
}

}  // namespace bench
}  // namespace Qelvaris

// SQL Server's part of a connection, as the data layer's hook
// (kit/data/serverhook.h): which SQL Server driver a registered name is,
// each driver's keys and FreeTDS's settings file, the browser for a named
// instance, the TLS probe's explanation of a failed login and the hints for
// the person. The program puts it in its targets.
#pragma once

#include "kit/data/serverhook.h"
#include "kit/data/target.h"
#include "kit/sqlserver/driverkind.h"

#include <optional>

namespace kit {

// The one hook, for every SQL Server target.
const TServerHook& SqlServerHook();

// Which SQL Server driver a target's Driver was told to be (DriverKind);
// nullopt when none known here.
std::optional<TSqlServerDriver> ServerDriverOf(const TConnectionTarget& t);
// A server target for SQL Server's hook, its driver known to be `kind`, as
// Identify would tell it (the library in its place left as it is).
void SetServerDriver(TConnectionTarget& t, std::optional<TSqlServerDriver> kind);

} // namespace kit

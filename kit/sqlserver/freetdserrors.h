// FreeTDS's own native error numbers that the program tells failures by,
// under the names FreeTDS gives them (freetds/tds.h), the last three added
// by the program's patch (packaging/freetds/freetds.patch).
#pragma once

namespace kit::freetds {

constexpr long TDSEFCON = 20002;    // the connection failed (TLS failures included)
constexpr long TDSEREAD = 20004;    // a read from the server failed
constexpr long TDSEWRIT = 20006;    // a write to the server failed
constexpr long TDSESEOF = 20017;    // unexpected end of the server's stream
constexpr long TDSEENCOFF = 20296;  // asked to encrypt all, the answer says the login only
constexpr long TDSEENCNONE = 20297; // asked to encrypt all, the answer says no encryption
constexpr long TDSEENCVER = 20298;  // asked to encrypt, with a TDS version that cannot

} // namespace kit::freetds

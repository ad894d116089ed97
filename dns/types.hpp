#pragma once
// Numeric codes of the DNS protocol that the rest of the program names (RFC 1035, 3596, 2782,
// 6891, 7871). Plain integers: an unknown code from the wire is kept as it is.

#include <cstddef>
#include <cstdint>

namespace zelvan::dns {

// Record types.
inline constexpr std::uint16_t TypeNone = 0;
inline constexpr std::uint16_t TypeA = 1;
inline constexpr std::uint16_t TypeNS = 2;
inline constexpr std::uint16_t TypeMD = 3;
inline constexpr std::uint16_t TypeMF = 4;
inline constexpr std::uint16_t TypeCNAME = 5;
inline constexpr std::uint16_t TypeSOA = 6;
inline constexpr std::uint16_t TypeMB = 7;
inline constexpr std::uint16_t TypeMG = 8;
inline constexpr std::uint16_t TypeMR = 9;
inline constexpr std::uint16_t TypeNULL = 10;
inline constexpr std::uint16_t TypePTR = 12;
inline constexpr std::uint16_t TypeHINFO = 13;
inline constexpr std::uint16_t TypeMINFO = 14;
inline constexpr std::uint16_t TypeMX = 15;
inline constexpr std::uint16_t TypeTXT = 16;
inline constexpr std::uint16_t TypeRP = 17;
inline constexpr std::uint16_t TypeAFSDB = 18;
inline constexpr std::uint16_t TypeRT = 21;
inline constexpr std::uint16_t TypePX = 26;
inline constexpr std::uint16_t TypeAAAA = 28;
inline constexpr std::uint16_t TypeSRV = 33;
inline constexpr std::uint16_t TypeNAPTR = 35;
inline constexpr std::uint16_t TypeOPT = 41;
inline constexpr std::uint16_t TypeHTTPS = 65;
inline constexpr std::uint16_t TypeANY = 255;

// Classes.
inline constexpr std::uint16_t ClassINET = 1;
inline constexpr std::uint16_t ClassCHAOS = 3;
inline constexpr std::uint16_t ClassHESIOD = 4;
inline constexpr std::uint16_t ClassNONE = 254;
inline constexpr std::uint16_t ClassANY = 255;

// Response codes; values above 15 need the extended bits of an OPT record.
inline constexpr std::uint16_t RcodeSuccess = 0;
inline constexpr std::uint16_t RcodeFormatError = 1;
inline constexpr std::uint16_t RcodeServerFailure = 2;
inline constexpr std::uint16_t RcodeNameError = 3;
inline constexpr std::uint16_t RcodeNotImplemented = 4;
inline constexpr std::uint16_t RcodeRefused = 5;
inline constexpr std::uint16_t RcodeBadVers = 16;

// Opcodes.
inline constexpr std::uint8_t OpcodeQuery = 0;
inline constexpr std::uint8_t OpcodeIQuery = 1;
inline constexpr std::uint8_t OpcodeStatus = 2;
inline constexpr std::uint8_t OpcodeNotify = 4;
inline constexpr std::uint8_t OpcodeUpdate = 5;

// EDNS0 option codes.
inline constexpr std::uint16_t EdnsCodeSubnet = 8;  // client subnet, RFC 7871
inline constexpr std::uint16_t EdnsCodeCookie = 10;
inline constexpr std::uint16_t EdnsCodePadding = 12;

// Sizes.
inline constexpr std::size_t HeaderSize = 12;
inline constexpr std::size_t MinMsgSize = 512;      // plain UDP without EDNS0
inline constexpr std::size_t MaxMsgSize = 65535;    // what a TCP length prefix can carry
inline constexpr std::size_t MaxNameWireLen = 255;  // RFC 1035 2.3.4, root octet included
inline constexpr std::size_t MaxLabelLen = 63;
inline constexpr std::uint16_t DefaultEdnsUdpSize = 1480;

}  // namespace zelvan::dns

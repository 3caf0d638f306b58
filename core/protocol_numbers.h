// SPDX-License-Identifier: MIT
// The numbers of the protocol and of the driver's interface, by name: Modbus function codes, the
// PLC's address map, result codes, the lists a request comes from and what a reply check finds.
// At the exports they stay plain 32-bit integers.
#pragma once

#include <cstdint>

// Modbus function codes of the requests the driver builds.
namespace function_code {
constexpr int32_t kReadCoils = 0x01;
constexpr int32_t kReadDiscreteInputs = 0x02;
constexpr int32_t kReadInputRegisters = 0x04;
constexpr int32_t kWriteSingleCoil = 0x05;
constexpr int32_t kWriteSingleRegister = 0x06;
constexpr int32_t kWriteMultipleRegisters = 0x10;
}  // namespace function_code

// The PLC's address map: what is added to a variable's address to make a request's data address.
namespace map_base {
constexpr int32_t kArea0Inputs = 10001;       // area 0, read as discrete inputs
constexpr int32_t kArea1Coils = 1;            // area 1, read and written as coils
constexpr int32_t kArea2Inputs = 10321;       // area 2, read as discrete inputs
constexpr int32_t kArea2Coils = 321;          // area 2, written as coils
constexpr int32_t kInputRegisters = 30101;    // area 3, read
constexpr int32_t kHoldingRegisters = 40101;  // area 3, written
}  // namespace map_base

// Result codes of DataCom. A failure code is a base plus the shift of the variable's hostType
// (1 to 12).
namespace result_code {
constexpr int32_t kRetry = 0;              // the reply failed; the same request goes out again
constexpr int32_t kOk = 1;                 // good reply
constexpr int32_t kOtherLinkOk = 100;      // good reply of another link's request
constexpr int32_t kInvalid = 10;           // + shift: the reply's check failed
constexpr int32_t kNoReply = 40;           // + shift: nothing came although a reply was expected
constexpr int32_t kWrongLength = 70;       // + shift: the reply's length is not the expected one
constexpr int32_t kOtherLinkBase = 100;    // added to the three bases above for other-link requests
constexpr int32_t kShiftedHostTypes = 12;  // hostType 0..11 shifts by hostType + 1, others by 1
}  // namespace result_code

// The list the newest request was built from (currentSource).
namespace source {
constexpr int32_t kCyclicReadList = 0;
constexpr int32_t kWriteList = 1;
constexpr int32_t kOnceReadList = 2;
constexpr int32_t kNone = 100;  // no request built yet
}  // namespace source

// What the check of a reply finds (the result of validateReply).
enum ReplyCheck : int32_t {
    kReplyInvalid = 0,  // too short, wrong check value, or a direction other than read and write
    kReplyData = 1,     // a valid data reply to a read
    kReplyAck = 2,      // a valid acknowledgement of a write, or no reply to a broadcast
};

// The variable directions and the statuses the host callback reports.
constexpr int32_t kDirectionRead = 0;
constexpr int32_t kDirectionWrite = 1;
constexpr int32_t kCallbackSucceeded = 1;
constexpr int32_t kCallbackFailed = 2;

// writeMode 2: SetRegisterData queues its writes for the PLC; any other value changes the image only.
constexpr int32_t kQueuedWriteMode = 2;

// Station 0 is the broadcast address: the PLC does not answer it.
constexpr int32_t kBroadcastStation = 0;

// Scheduling and list limits.
constexpr int32_t kBurstLimit = 4;  // a list is eligible while its counter is at most 4: 5 in a row
constexpr int kListCapacity = 1024;  // writeList and onceReadList through the non-forced paths

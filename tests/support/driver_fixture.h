// SPDX-License-Identifier: MIT
// Shared fixture for the in-process tests: a fresh driver object per case with a settings record
// handed over, and small helpers to build variables and look into the register image.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "driver/tessal_driver.h"

namespace nt_test {

// Typical settings: single station 1, blocks of 32, 2 retries, link 1, CRC frames, writes that
// change the image only (writeMode 0). Host fields are 0.
ComInfo makeComInfo();

// A read variable (direction 0) on link 1 with an empty label and address text.
PlcVar makeVar(int32_t area, int32_t address, int32_t count, int32_t station = 1);
// The same, named by an address text; `address` stays 0 for the list operations to fill in.
PlcVar makeVarText(int32_t area, const QString& addressText, int32_t count, int32_t station = 1);

// Bytes from small integers: bytes({0x01, 0xFF}).
QByteArray bytes(std::initializer_list<int> values);

// Flat image elements, read directly (no lock taken); out-of-range addresses read -1.
int flatBit(const NorvadTessal& d, int32_t area, int32_t bitAddress);
int flatWord(const NorvadTessal& d, int32_t wordAddress);
// An element of the station map as the image holds it: for a bit area the byte of the base (empty
// when a short reply emptied it), for the word area the word, low byte first.
QByteArray blockValue(const NorvadTessal& d, int32_t station, int32_t area, int32_t baseAddress);

// Checks a built request against its expected frame (hex) and the reply it describes.
void expectRequest(const PendingRequest& r, const char* frameHex, int32_t replyLength,
                   int32_t payloadOffset, int32_t payloadLength);

class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override;

    // GetRegisterData / SetRegisterData of the fixture's driver with texts passed by value.
    int32_t get(int32_t area, const QString& addressText, QByteArray& values, int32_t count,
                int32_t station = 1);
    int32_t set(int32_t area, const QString& addressText, const QByteArray& values, int32_t count,
                int32_t station = 1, int32_t hostType = 0, int32_t hostId = 0,
                const QString& label = QString());

    std::unique_ptr<NorvadTessal> driver;
    ComInfo info{};  // handed to the driver in SetUp; change fields freely in a case
};

}  // namespace nt_test

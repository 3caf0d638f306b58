// SPDX-License-Identifier: MIT
// Address text conversion. The same table runs through the exported entry point in the library
// test of tests/exports.
#include <gtest/gtest.h>

#include <QString>

#include "exports/address_table.h"
#include "vars/address.h"

namespace {

TEST(ConvertAddress, TableOfTexts) {
    for (const AddressCase& c : kAddressCases) {
        EXPECT_EQ(convertAddress(c.area, QString::fromLatin1(c.text)), c.expected)
            << "area " << c.area << " text \"" << c.text << "\"";
    }
}

}  // namespace

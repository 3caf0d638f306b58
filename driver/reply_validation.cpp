// SPDX-License-Identifier: MIT
// validateReply: the check of a received reply against the request waiting for it.
#include "driver/tessal_driver.h"

#include "protocol/reply_check.h"

int32_t NorvadTessal::validateReply(const QByteArray& reply, int32_t length) const {
    return checkReply(requestQueue.first(), reply, length);
}

// SPDX-License-Identifier: MIT
// Building the request for a list entry: the frame builders make it, the queue takes it, and a
// write also goes into the image, as the frame variant's rule says.
#include "driver/tessal_driver.h"

#include "protocol/record_frames.h"
#include "protocol/rtu_frames.h"

void NorvadTessal::queueRequest(PendingRequest request) {
    // The queue takes the request over: an empty record is appended and the built one moved in.
    requestQueue.append(PendingRequest());
    requestQueue.last() = std::move(request);
    ComInfo& ci = info();
    ci.repliesDone = 0;
    ci.repliesNeeded = 1;
}

void NorvadTessal::buildWriteRequest(const PlcVar& variable) {
    if (auto request = rtuWriteRequest(variable)) queueRequest(std::move(*request));
    // Modbus writes reach the image only while the last reply did not fail.
    if (!commError) applyWriteToImage(variable);
}

void NorvadTessal::buildReadRequest(const PlcVar& variable) {
    if (auto request = rtuReadRequest(variable)) queueRequest(std::move(*request));
}

void NorvadTessal::buildRecordWrite(const PlcVar& variable) {
    if (auto request = recordWriteRequest(variable)) queueRequest(std::move(*request));
    applyWriteToImage(variable);  // record frames update the image whatever commError says
}

void NorvadTessal::buildRecordRead(const PlcVar& variable) {
    queueRequest(recordReadRequest(variable));
}

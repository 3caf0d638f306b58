// SPDX-License-Identifier: MIT
// The blocks the driver builds from a project: cyclicReadList after ReCreatReadVarList on a
// driver object of its own (needs tessal_core).
#pragma once

#include "driver/tessal_driver.h"
#include "realistic_project.h"

#include <memory>

namespace bench {

inline QList<PlcVar> driverBlocks(const Project& project) {
    ComInfo info = settingsOf(project);
    auto driver = std::make_unique<NorvadTessal>();
    driver->SetComInfo(&info);
    const QList<PlcVarDef> defs = definitions(project);
    driver->ReCreatReadVarList(&defs);
    return driver->cyclicReadList.toList();
}

}  // namespace bench

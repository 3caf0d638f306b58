// SPDX-License-Identifier: MIT
// The options of the store on disk (--store PATH and its bounds and rate; the project's broker
// section has the same keys), as the gateway hands them to a bridge.
#pragma once

#include "store/change_store.h"
#include "store/store_and_forward.h"

#include <QString>

#include <functional>
#include <memory>

namespace host {

// The defaults that --help states.
constexpr int kStoreDefaultMaxMb = 256;
constexpr int kStoreDefaultMaxAgeH = 168;
constexpr int kStoreDefaultRate = 1000;

struct StoreOptions {
    bool enabled = false;
    QString path;  // relative: to the working directory (the service's state directory)
    StoreBounds bounds;
    ForwardOptions forward;
};

// The store of a bridge, opened (or made) before anything is polled, and said in the log with
// what it holds: a store that cannot be used stops the start, rather than losing changes later
// without a word. `owner` names the line (the JSON topics' prefix, the Sparkplug node).
std::unique_ptr<ChangeStore> openStore(const StoreOptions& options, const QString& owner,
                                       const std::function<void(const QString&)>& log,
                                       QString* error);

}  // namespace host

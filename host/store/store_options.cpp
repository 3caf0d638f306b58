// SPDX-License-Identifier: MIT
#include "store/store_options.h"

namespace host {

// Opens the store for its owner and logs what it already holds; on failure it returns null, logs
// nothing, and leaves the reason in *error behind the option's name, so `error` must not be null.
std::unique_ptr<ChangeStore> openStore(const StoreOptions& o, const QString& owner,
                                       const std::function<void(const QString&)>& log,
                                       QString* error) {
    std::unique_ptr<ChangeStore> store(new ChangeStore);
    if (!store->open(o.path, owner, o.bounds, error)) {
        *error = QStringLiteral("--store: %1").arg(*error);
        return nullptr;
    }
    // Both bounds are cut to whole units: the defaults, 268435456 bytes and 604800000 ms, read 256
    // MiB and 168 h, while 90 minutes would read 1 h. `log` must hold a callable, since an empty
    // std::function throws here.
    log(QStringLiteral("store: %1, %2 change(s) waiting; at most %3 MiB and %4 h, %5 a second "
                       "once the broker is back")
            .arg(o.path)
            .arg(store->count())
            .arg(o.bounds.maxBytes >> 20)
            .arg(o.bounds.maxAgeMs / 3600000)
            .arg(o.forward.ratePerS));
    return store;
}

}  // namespace host

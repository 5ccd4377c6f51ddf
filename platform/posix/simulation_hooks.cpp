/*
 * Keeps a mutex-guarded list of COM class factories keyed by CLSID, plus one atomic call observer,
 * read through findComClass and observeCall. Registration replaces any earlier entry for the same
 * CLSID, so each id has at most one factory.
 */
#include "platform/posix/simulation_hooks.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace korvel::platform {
namespace {

struct ComClass {
    CLSID clsid;
    ComClassFactory factory;
};

// Never destroyed, so that a call during the program's exit still finds it.
struct ClassTable {
    std::mutex mutex;
    std::vector<ComClass> classes;
};

ClassTable& classTable() {
    // Allocated with new and never freed, so no exit-time destructor runs; the static reference is
    // initialised once, thread-safely.
    static ClassTable& table = *new ClassTable;
    return table;
}

std::atomic<CallObserver> gObserver{nullptr};

}  // namespace

void registerComClass(REFCLSID clsid, ComClassFactory factory) {
    ClassTable& table = classTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Erasing before appending keeps ids unique, and makes a null factory a plain removal.
    std::erase_if(table.classes, [&](const ComClass& c) { return IsEqualGUID(c.clsid, clsid); });
    if (factory != nullptr) {
        table.classes.push_back({clsid, factory});
    }
}

ComClassFactory findComClass(REFCLSID clsid) {
    ClassTable& table = classTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = std::find_if(table.classes.begin(), table.classes.end(),
                                 [&](const ComClass& c) { return IsEqualGUID(c.clsid, clsid); });
    return it == table.classes.end() ? nullptr : it->factory;
}

void setCallObserver(CallObserver observer) {
    gObserver.store(observer);
}

HRESULT observeCall(ObservedCall call) {
    // Loaded once per call, so a concurrent setCallObserver affects later calls, not one in
    // progress.
    const CallObserver observer = gObserver.load();
    return observer != nullptr ? observer(call) : S_OK;
}

}  // namespace korvel::platform

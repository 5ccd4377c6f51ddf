/*
 * Provides Windows-style events as a mutex and condition variable per event, reached through
 * numeric handles in one process-wide table. The table maps each handle to a shared_ptr of its
 * event. SetEvent and WaitForSingleObject look the event up and hold their own reference while
 * working, while CloseHandle only drops the table's entry. An auto-reset event is cleared by the
 * waiter that consumes its signal.
 */
#include "platform/win_synchapi.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/posix/simulation_hooks.h"

namespace {

struct Event {
    std::mutex mutex;
    std::condition_variable signalled;
    bool manualReset = false;
    bool state = false;
};

// Waiters hold their own reference, so closing a handle that another thread waits on is safe.
class HandleTable {
  public:
    HANDLE add(std::shared_ptr<Event> event) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Handles grow by 4 from 0x100, so the first is 0x104 and the next 0x108; a closed
        // handle's value is not handed out again.
        next_ += 4;
        // A handle is a token that is only ever looked up, never dereferenced.
        const auto handle = reinterpret_cast<HANDLE>(next_);  // NOLINT(performance-no-int-to-ptr)
        events_.emplace(handle, std::move(event));
        return handle;
    }

    std::shared_ptr<Event> find(HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = events_.find(handle);
        return it == events_.end() ? nullptr : it->second;
    }

    bool remove(HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.erase(handle) == 1;
    }

    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }

  private:
    std::mutex mutex_;
    std::uintptr_t next_ = 0x100;
    std::map<HANDLE, std::shared_ptr<Event>> events_;
};

HandleTable& handles() {
    static HandleTable table;
    return table;
}

BOOL invalidHandle() {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name) {
    if (attributes != nullptr || name != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A simulation can fail this call, which is reported as out of memory before any event exists.
    if (FAILED(korvel::platform::observeCall(korvel::platform::ObservedCall::CreateEventA))) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto event = std::make_shared<Event>();
    event->manualReset = manualReset != FALSE;
    event->state = initialState != FALSE;
    return handles().add(std::move(event));
}

BOOL SetEvent(HANDLE handle) {
    const auto event = handles().find(handle);
    if (!event) {
        return invalidHandle();
    }
    {
        // Changed under the event's mutex, so a waiter cannot test the state and begin waiting
        // between the change and the notify.
        std::lock_guard<std::mutex> lock(event->mutex);
        event->state = true;
    }
    // A manual-reset event releases every waiter; an auto-reset one wakes one waiter, which then
    // clears the state.
    if (event->manualReset) {
        event->signalled.notify_all();
    } else {
        event->signalled.notify_one();
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    const auto event = handles().find(handle);
    if (!event) {
        invalidHandle();
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lock(event->mutex);
    // The predicate returns at once for an already set event and absorbs spurious wakeups.
    const auto isSet = [&] { return event->state; };
    if (milliseconds == INFINITE) {
        event->signalled.wait(lock, isSet);
    } else if (!event->signalled.wait_for(lock, std::chrono::milliseconds(milliseconds), isSet)) {
        return WAIT_TIMEOUT;
    }
    // Cleared under the same lock, so only one waiter consumes an auto-reset signal.
    if (!event->manualReset) {
        event->state = false;
    }
    return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE handle) {
    // A second close of the same handle fails with ERROR_INVALID_HANDLE. An event being waited on
    // stays alive through the waiter's reference.
    return handles().remove(handle) ? TRUE : invalidHandle();
}

namespace korvel::platform {

std::size_t openHandleCount() {
    return handles().size();
}

}  // namespace korvel::platform

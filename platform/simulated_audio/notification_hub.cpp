/*
 * Delivers notifications to registered IMMNotificationClient objects on one worker thread, started
 * by the first post. Each registration holds a reference to its client until removed. remove waits
 * for an in-flight delivery to that client to finish, except when called on the worker itself. The
 * destructor stops the worker, dropping any notifications still queued.
 */
#include "platform/simulated_audio/notification_hub.h"

#include <algorithm>
#include <utility>

namespace korvel::platform::simulation {

NotificationHub::~NotificationHub() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The reference is taken before locking and is released by remove.
void NotificationHub::add(const void* owner, IMMNotificationClient* client) {
    client->AddRef();
    std::lock_guard<std::mutex> lock(mutex_);
    registrations_.push_back({nextId_++, owner, client});
}

HRESULT NotificationHub::remove(IMMNotificationClient* client) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto it = std::find_if(registrations_.begin(), registrations_.end(),
                                 [&](const auto& r) { return r.client == client; });
    if (it == registrations_.end()) {
        return E_NOTFOUND;
    }
    const std::uint64_t id = it->id;
    registrations_.erase(it);
    // A callback that calls remove runs on the worker with delivering_ set to its own
    // registration, so waiting there would never end.
    if (std::this_thread::get_id() != threadId_) {
        idle_.wait(lock, [&] { return delivering_ != id; });
    }
    lock.unlock();
    client->Release();
    return S_OK;
}

void NotificationHub::removeAll(const void* owner) {
    // Each pass looks up one of the owner's clients and removes it by client. The lock is dropped
    // in between because remove takes it itself.
    for (;;) {
        IMMNotificationClient* client = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = std::find_if(registrations_.begin(), registrations_.end(),
                                         [&](const auto& r) { return r.owner == owner; });
            if (it == registrations_.end()) {
                return;
            }
            client = it->client;
        }
        remove(client);
    }
}

void NotificationHub::post(Notification notification) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(notification));
    // Started lazily, so a hub that never posts has no thread to join.
    if (!thread_.joinable()) {
        thread_ = std::thread(&NotificationHub::run, this);
        threadId_ = thread_.get_id();
    }
    wake_.notify_one();
}

void NotificationHub::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits until every queued notification has been delivered and the worker is between
    // notifications.
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

std::size_t NotificationHub::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_.size();
}

void NotificationHub::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) {
            return;
        }
        const Notification notification = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        // Delivery works from a copy, with the lock released around each callback, so callbacks
        // can add, remove or post without deadlocking.
        const std::vector<Registration> targets = registrations_;
        for (const Registration& target : targets) {
            if (std::none_of(registrations_.begin(), registrations_.end(),
                             [&](const auto& r) { return r.id == target.id; })) {
                continue;  // unregistered while earlier clients were served
            }
            delivering_ = target.id;
            lock.unlock();
            notification(target.client);
            lock.lock();
            delivering_ = 0;
            idle_.notify_all();
        }
        busy_ = false;
        idle_.notify_all();
    }
}

}  // namespace korvel::platform::simulation

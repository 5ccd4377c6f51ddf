// Endpoint notifications of the simulated endpoint set: the registered IMMNotificationClient
// objects, and the thread that delivers each reported change to them, in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win_base.h"
#include "platform/win_mmdeviceapi.h"

namespace korvel::platform::simulation {

class NotificationHub {
  public:
    using Notification = std::function<void(IMMNotificationClient*)>;

    NotificationHub() = default;
    ~NotificationHub();
    NotificationHub(const NotificationHub&) = delete;
    NotificationHub& operator=(const NotificationHub&) = delete;

    // Holds a reference to the client until it is removed. The owner is the enumerator the
    // registration was made through.
    void add(const void* owner, IMMNotificationClient* client);
    // Waits until no delivery to the client is under way, unless called from within one, then
    // releases it; E_NOTFOUND for a client that is not registered.
    HRESULT remove(IMMNotificationClient* client);
    void removeAll(const void* owner);

    // Queues the notification for every client registered when its delivery begins.
    void post(Notification notification);
    // Until everything posted so far has been delivered.
    void waitIdle();
    std::size_t size();

  private:
    struct Registration {
        std::uint64_t id;
        const void* owner;
        IMMNotificationClient* client;  // holds a reference until removed
    };

    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Notification> queue_;
    std::vector<Registration> registrations_;
    std::uint64_t nextId_ = 1;
    std::uint64_t delivering_ = 0;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace korvel::platform::simulation

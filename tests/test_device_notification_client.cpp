/*
 * Tests a COM-style audio device notification client that wraps a callback taking a device id. It
 * checks that the reference count starts at one, grows with AddRef and successful QueryInterface,
 * and deletes the object when Release reaches zero. QueryInterface answers only IUnknown and
 * IMMNotificationClient. Only device removal and some state changes reach the callback. Every
 * notification returns S_OK, whether it is reported, ignored, or has no callback to go to.
 */
#include "audio/device_notification_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvel::audio {
namespace {

using ::testing::ElementsAre;

// A client whose callback records ids and whose deletion shows in the tracker's expiry.
struct Probe {
    // Ids handed to the callback, in call order.
    std::vector<std::wstring> ids;
    // Shared with the callback's capture, so its lifetime shows whether the client, and the
    // callback it holds, still exists.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    // The caller owns the one reference the new client starts with and must Release it.
    DeviceNotificationClient* makeClient() {
        return new DeviceNotificationClient(
            [this, token = alive](const std::wstring& id) { ids.push_back(id); });
    }
};

TEST(DeviceNotificationClientTest, CountsReferencesAndDeletesItselfAtZero) {
    Probe probe;
    std::weak_ptr<int> tracker = probe.alive;
    DeviceNotificationClient* client = probe.makeClient();
    // The lambda's copy is now the only owner, so the tracker expires exactly when the client
    // deletes itself and its callback.
    probe.alive.reset();

    // A new client starts at a count of one, so the first AddRef returns 2.
    EXPECT_EQ(client->AddRef(), 2u);
    EXPECT_EQ(client->Release(), 1u);
    EXPECT_FALSE(tracker.expired());
    EXPECT_EQ(client->Release(), 0u);
    EXPECT_TRUE(tracker.expired());
}

TEST(DeviceNotificationClientTest, AnswersOnlyItsOwnInterfaces) {
    Probe probe;
    DeviceNotificationClient* client = probe.makeClient();
    // Both identities give the same IMMNotificationClient pointer, and each success adds a
    // reference.
    for (const IID* iid : {&IID_IUnknown, &IID_IMMNotificationClient}) {
        void* object = nullptr;
        EXPECT_EQ(client->QueryInterface(*iid, &object), S_OK);
        EXPECT_EQ(object, static_cast<IMMNotificationClient*>(client));
    }
    // Preset to a non-null value so the test can see a refused query clear it.
    void* object = &probe;
    EXPECT_EQ(client->QueryInterface(IID_IMMDevice, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // A null output slot is refused before any reference is taken; the count checked below still
    // counts only the two successes.
    EXPECT_EQ(client->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(client->Release(), 2u);  // the two successful queries took a reference each
    // Back from 2 to 0, which deletes the client.
    client->Release();
    client->Release();
}

TEST(DeviceNotificationClientTest, ReportsRemovedDisabledAndUnpluggedEndpoints) {
    Probe probe;
    DeviceNotificationClient* client = probe.makeClient();
    EXPECT_EQ(client->OnDeviceRemoved(L"removed"), S_OK);
    // Of these state values, only 2 and 8 reach the callback (see the expected ids below); the
    // combination 2|8 and the values 1, 4 and 16 do not.
    for (const DWORD state : {1u, 2u, 4u, 8u, 2u | 8u, 16u}) {
        EXPECT_EQ(client->OnDeviceStateChanged(std::to_wstring(state).c_str(), state), S_OK);
    }
    EXPECT_EQ(client->OnDeviceAdded(L"added"), S_OK);
    EXPECT_EQ(client->OnDefaultDeviceChanged(eCapture, eConsole, L"default"), S_OK);
    EXPECT_EQ(client->OnPropertyValueChanged(L"property", PKEY_Device_FriendlyName), S_OK);
    // A null id is accepted with S_OK and records nothing.
    EXPECT_EQ(client->OnDeviceRemoved(nullptr), S_OK);
    EXPECT_THAT(probe.ids, ElementsAre(L"removed", L"2", L"8"));
    client->Release();
}

TEST(DeviceNotificationClientTest, EmptyCallbackIgnoresEverything) {
    // A default-constructed callback is empty, so no notification calls anything; the single
    // Release deletes the client.
    auto* client = new DeviceNotificationClient(DeviceLostCallback());
    EXPECT_EQ(client->OnDeviceRemoved(L"a"), S_OK);
    EXPECT_EQ(client->OnDeviceStateChanged(L"a", DEVICE_STATE_DISABLED), S_OK);
    EXPECT_EQ(client->OnDeviceAdded(L"a"), S_OK);
    EXPECT_EQ(client->Release(), 0u);
}

}  // namespace
}  // namespace korvel::audio

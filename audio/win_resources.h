// Owners of the Windows resources the capture holds: COM references, task memory, event
// handles and entries into a COM apartment. Each releases what it owns exactly once.
#pragma once

#include <memory>
#include <utility>

#include "platform/win_base.h"
#include "platform/win_combaseapi.h"
#include "platform/win_synchapi.h"
#include "platform/win_unknwn.h"

namespace korvel::audio {

// One COM reference. Copying adds a reference; storing another interface releases the old one.
template <typename T>
class ComPtr {
  public:
    ComPtr() = default;
    // Adopts a reference the caller already owns.
    explicit ComPtr(T* adopted) : ptr_(adopted) {}
    ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
        if (ptr_ != nullptr) {
            ptr_->AddRef();
        }
    }
    ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset() {
        if (T* old = std::exchange(ptr_, nullptr)) {
            old->Release();
        }
    }
    // For out parameters: releases what is held and lets the call store a new reference.
    T** receive() {
        reset();
        return &ptr_;
    }
    // For void** out parameters (Activate, GetService, CoCreateInstance).
    void** receiveVoid() { return reinterpret_cast<void**>(receive()); }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

  private:
    T* ptr_ = nullptr;
};

struct TaskMemFree {
    void operator()(void* block) const { CoTaskMemFree(block); }
};

// Memory that a COM call allocated and the caller frees with CoTaskMemFree.
template <typename T>
using TaskMemPtr = std::unique_ptr<T, TaskMemFree>;

// An event handle, closed when reset or destroyed.
class EventHandle {
  public:
    EventHandle() = default;
    explicit EventHandle(HANDLE handle) : handle_(handle) {}
    EventHandle(const EventHandle&) = delete;
    EventHandle& operator=(const EventHandle&) = delete;
    ~EventHandle() { reset(); }

    void reset(HANDLE handle = nullptr) {
        if (HANDLE old = std::exchange(handle_, handle)) {
            CloseHandle(old);
        }
    }
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    HANDLE handle_ = nullptr;
};

// An entry of the calling thread into a COM apartment; a successful entry (S_OK or S_FALSE)
// is left again on destruction, on the same thread.
class ComApartment {
  public:
    explicit ComApartment(DWORD coInit) : result_(CoInitializeEx(nullptr, coInit)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (entered()) {
            CoUninitialize();
        }
    }

    bool entered() const { return SUCCEEDED(result_); }
    HRESULT result() const { return result_; }

  private:
    HRESULT result_;
};

}  // namespace korvel::audio

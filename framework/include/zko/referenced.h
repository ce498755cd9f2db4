#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace zko {

// Base of every object that is shared by reference count. The count starts at 0; ref() adds one
// atomically and unref() destroys the object when the count drops back to 0. Safe to ref and unref
// from several threads at once.
class SafeReferenced {
public:
    SafeReferenced() = default;
    SafeReferenced(const SafeReferenced&) = delete;
    SafeReferenced& operator=(const SafeReferenced&) = delete;
    virtual ~SafeReferenced();

    void ref() const { refCount_.fetch_add(1, std::memory_order_relaxed); }
    // Returns true when this call destroyed the object.
    bool unref() const;
    int32_t referenceCount() const { return refCount_.load(std::memory_order_acquire); }

private:
    mutable std::atomic<int32_t> refCount_{0};
};

// Counted pointer on a SafeReferenced. Holding one keeps the object alive.
template <class T>
class ref_ptr {
public:
    ref_ptr() = default;
    ref_ptr(std::nullptr_t) {}
    ref_ptr(T* p) : p_(p) {
        if (p_)
            p_->ref();
    }
    ref_ptr(const ref_ptr& o) : ref_ptr(o.p_) {}
    ref_ptr(ref_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    ref_ptr(const ref_ptr<U>& o) : ref_ptr(o.get()) {}
    ~ref_ptr() { reset(); }

    ref_ptr& operator=(const ref_ptr& o) {
        ref_ptr(o).swap(*this);
        return *this;
    }
    ref_ptr& operator=(ref_ptr&& o) noexcept {
        ref_ptr(std::move(o)).swap(*this);
        return *this;
    }
    ref_ptr& operator=(T* p) {
        ref_ptr(p).swap(*this);
        return *this;
    }

    // Releases the held reference; the field is cleared before the release.
    void reset() {
        T* old = std::exchange(p_, nullptr);
        if (old)
            old->unref();
    }
    void swap(ref_ptr& o) noexcept { std::swap(p_, o.p_); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    bool valid() const { return p_ != nullptr; }
    explicit operator bool() const { return p_ != nullptr; }

    friend bool operator==(const ref_ptr& a, const ref_ptr& b) { return a.p_ == b.p_; }
    friend bool operator!=(const ref_ptr& a, const ref_ptr& b) { return a.p_ != b.p_; }

private:
    T* p_ = nullptr;
};

}  // namespace zko

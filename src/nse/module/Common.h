// Small helpers that every part of the extension uses: early returns on failure, RAII owners
// for the things Windows hands out, and the exception barrier for COM methods and exports.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <memory>
#include <new>

// Return the failure at once; no SUCCEEDED pyramids.
#define RETURN_IF_FAILED(expr)       \
    do {                             \
        const HRESULT hr_ = (expr);  \
        if (FAILED(hr_)) return hr_; \
    } while (0)

// The body of every COM method and export ends in this: whatever it throws becomes an HRESULT,
// because an exception that reaches Explorer takes the user's desktop down with it.
#define COM_BARRIER_END                  \
    catch (const std::bad_alloc&) {      \
        return E_OUTOFMEMORY;            \
    }                                    \
    catch (...) {                        \
        return E_UNEXPECTED;             \
    }

namespace tarven {

struct TaskMemFree {
    void operator()(void* p) const noexcept { CoTaskMemFree(p); }
};
using unique_pidl = std::unique_ptr<ITEMIDLIST, TaskMemFree>;
using unique_cotaskmem_string = std::unique_ptr<wchar_t, TaskMemFree>;

struct HandleClose {
    void operator()(HANDLE h) const noexcept {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using unique_handle = std::unique_ptr<void, HandleClose>;

struct RegKeyClose {
    void operator()(HKEY k) const noexcept {
        if (k) RegCloseKey(k);
    }
};
using unique_hkey = std::unique_ptr<std::remove_pointer_t<HKEY>, RegKeyClose>;

struct GlobalFreeDeleter {
    void operator()(HGLOBAL h) const noexcept {
        if (h) GlobalFree(h);
    }
};
using unique_hglobal = std::unique_ptr<void, GlobalFreeDeleter>;

// A COM pointer that releases what it holds. Kept minimal on purpose: no implicit conversions.
template <class T>
class com_ptr {
public:
    com_ptr() noexcept = default;
    explicit com_ptr(T* p) noexcept : m_p(p) {}   // takes over an existing reference
    com_ptr(const com_ptr& o) noexcept : m_p(o.m_p) {
        if (m_p) m_p->AddRef();
    }
    com_ptr(com_ptr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    com_ptr& operator=(com_ptr o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~com_ptr() { reset(); }

    void reset() noexcept {
        if (m_p) {
            T* p = m_p;
            m_p = nullptr;
            p->Release();
        }
    }
    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    // For out parameters: releases what is held and hands out the slot.
    T** put() noexcept {
        reset();
        return &m_p;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
    T* detach() noexcept {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    // Adds a reference of its own to p.
    static com_ptr copy(T* p) noexcept {
        if (p) p->AddRef();
        return com_ptr(p);
    }

private:
    T* m_p = nullptr;
};

// Converts a Win32 error code into the HRESULT the rest of the code passes on.
inline HRESULT HResultFromWin32(DWORD error) noexcept {
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}
inline HRESULT HResultFromLastError() noexcept { return HResultFromWin32(GetLastError()); }

}  // namespace tarven

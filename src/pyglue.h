// What the module's types and functions share in their dealings with the
// interpreter: readying a type, attribute lookup, fast calls, and who holds
// the interpreter lock.
#ifndef WIRELET_PYGLUE_H
#define WIRELET_PYGLUE_H

#include <Python.h>

#include "ref.h"

// The attribute lookup of every type: generic lookup of the name as a str.
// Returns a new reference, or null with an exception set.
PyObject *wirelet_getattr(PyObject *self, char *name);

// Readies one of the module's types; done on every construction, a no-op
// once the type is ready. Returns 0, or -1 with an exception set. The types
// look attributes up by name text; once a type is ready, the generic slot is
// set beside that one, since the interpreter calls a method without making
// a bound method first only for types whose attribute slot is the generic
// one. Set before readying, it would add __getattribute__ to the type's
// dictionary and to help().
// Once ready, a type is only read here, so that threads making objects at
// once never write to it (the module readies every type as it starts).
inline int ready_type(PyTypeObject *type)
{
    if (type->tp_getattro == PyObject_GenericGetAttr)
        return 0;
    if (!(type->tp_flags & Py_TPFLAGS_READY) && PyType_Ready(type) < 0)
        return -1;
    type->tp_getattro = PyObject_GenericGetAttr;
    return 0;
}

// A METH_FASTCALL method as the method table's slot type holds it.
using FastMethod = PyObject *(*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
inline PyCFunction fast_method(FastMethod method)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

// The positional arguments of a fast call as a new tuple, for the tuple
// parser when the common case of a method does not apply. Null with an
// exception set on failure.
PyObject *positional_tuple(PyObject *const *args, Py_ssize_t nargs);

// Whether this thread holds the interpreter lock (is attached to the
// interpreter): a thread has a current thread state only while it does, and
// none while a daemon thread is being ended at exit, which unwinds its stack
// through the module's scopes.
inline bool holds_lock()
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// The exclusion that the interpreter lock gives the default build for free,
// and that the free-threaded build must have of its own: a PyMutex there
// (which lets go of the interpreter while it waits), nothing here. Held
// only for a few loads and stores, never around a call that can run Python
// code or wait.
#ifdef Py_GIL_DISABLED
class ObjectMutex {
public:
    void lock() { PyMutex_Lock(&mutex_); }
    void unlock() { PyMutex_Unlock(&mutex_); }

private:
    PyMutex mutex_{};
};
#else
class ObjectMutex {
public:
    void lock() {}
    void unlock() {}
};
#endif

// Holds an ObjectMutex for its lifetime.
class ObjectLock {
public:
    explicit ObjectLock(ObjectMutex &mutex) : mutex_(mutex) { mutex_.lock(); }
    ~ObjectLock() { mutex_.unlock(); }
    ObjectLock(const ObjectLock &) = delete;
    ObjectLock &operator=(const ObjectLock &) = delete;

private:
    ObjectMutex &mutex_;
};

// Keeps the exception being raised, if any, aside for its lifetime, and
// leaves the error indicator as it found it: for clean-up that calls Python
// code while an exception is on its way out, or none should appear.
class SavedException {
public:
#if PY_VERSION_HEX >= 0x030C0000
    SavedException() : raised_(Ref::steal(PyErr_GetRaisedException())) {}
    ~SavedException() { PyErr_SetRaisedException(raised_.release()); }
#else
    SavedException()
    {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        type_ = Ref::steal(type);
        value_ = Ref::steal(value);
        traceback_ = Ref::steal(traceback);
    }
    ~SavedException() { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }
#endif
    SavedException(const SavedException &) = delete;
    SavedException &operator=(const SavedException &) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    Ref raised_;
#else
    Ref type_, value_, traceback_;
#endif
};

// The lock contracts, checked in the sanitizer build.
inline void assert_lock_held()
{
#ifdef WIRELET_LOCK_CHECKS
    if (!PyGILState_Check())
        Py_FatalError("wirelet: called without the interpreter lock");
#endif
}

#endif

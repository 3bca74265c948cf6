// What the module's types and functions share in their dealings with the
// interpreter: readying a type, attribute lookup, fast calls, and who holds
// the interpreter lock.
#ifndef WIRELET_PYGLUE_H
#define WIRELET_PYGLUE_H

#include <Python.h>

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
inline int ready_type(PyTypeObject *type)
{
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

// The lock contracts, checked in the sanitizer build.
inline void assert_lock_held()
{
#ifdef WIRELET_LOCK_CHECKS
    if (!PyGILState_Check())
        Py_FatalError("wirelet: called without the interpreter lock");
#endif
}

#endif

// What the module's types and functions share in their dealings with the
// interpreter.
#include "pyglue.h"

#include <cstring>

#include "ref.h"

PyObject *wirelet_getattr(PyObject *self, char *name)
{
    // A method of the instance's own table is bound here directly, as the
    // generic lookup would bind it (the types are static and immutable and
    // their instances have no dictionary), without making and hashing a str
    // of its name: r.next() and d.dump() look their method up per packet.
    for (PyMethodDef *def = Py_TYPE(self)->tp_methods; def != nullptr && def->ml_name != nullptr; ++def) {
        if (def->ml_name[0] == name[0] && std::strcmp(def->ml_name, name) == 0)
            return PyCFunction_NewEx(def, self, nullptr);
    }
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key)
        return nullptr;
    return PyObject_GenericGetAttr(self, key.get());
}

PyObject *positional_tuple(PyObject *const *args, Py_ssize_t nargs)
{
    PyObject *tuple = PyTuple_New(nargs);
    if (tuple == nullptr)
        return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    return tuple;
}

// The wirelet module: its definition and initialisation, the function table
// and the constants. Everything else lives in the units below it.
#include <Python.h>

#include "async_reads.h"
#include "bpfprogram.h"
#include "device.h"
#include "dumper.h"
#include "errors.h"
#include "handle.h"
#include "open.h"
#include "pkthdr.h"
#include "pyglue.h"
#include "raw_io.h"
#include "ref.h"
#include "values.h"

// The functions the module exposes, each parsing a positional tuple except devices(), which takes
// no arguments; the all-null entry ends the table, and Python stops reading there.
static PyMethodDef wirelet_functions[] = {
    {"open_live", wirelet_open_live, METH_VARARGS, open_live_doc},
    {"open_offline", wirelet_open_offline, METH_VARARGS, open_offline_doc},
    {"fopen_offline", wirelet_fopen_offline, METH_VARARGS, fopen_offline_doc},
    {"fopen_offline_with_tstamp_precision", wirelet_fopen_offline_with_tstamp_precision, METH_VARARGS,
     fopen_offline_with_tstamp_precision_doc},
    {"lookupdev", wirelet_lookupdev, METH_VARARGS, lookupdev_doc},
    {"findalldevs", wirelet_findalldevs, METH_VARARGS, findalldevs_doc},
    {"compile", wirelet_compile, METH_VARARGS, compile_doc},
    {"create", wirelet_create, METH_VARARGS, create_doc},
    {"open_offline_with_tstamp_precision", wirelet_open_offline_with_tstamp_precision, METH_VARARGS,
     open_offline_with_tstamp_precision_doc},
    {"tstamp_type_name_to_val", wirelet_tstamp_type_name_to_val, METH_VARARGS, tstamp_type_name_to_val_doc},
    {"tstamp_type_val_to_name", wirelet_tstamp_type_val_to_name, METH_VARARGS, tstamp_type_val_to_name_doc},
    {"tstamp_type_val_to_description", wirelet_tstamp_type_val_to_description, METH_VARARGS,
     tstamp_type_val_to_description_doc},
    {"devices", wirelet_devices, METH_NOARGS, devices_doc},
    {"datalink_name_to_val", wirelet_datalink_name_to_val, METH_VARARGS, datalink_name_to_val_doc},
    {"datalink_val_to_name", wirelet_datalink_val_to_name, METH_VARARGS, datalink_val_to_name_doc},
    {"datalink_val_to_description", wirelet_datalink_val_to_description, METH_VARARGS,
     datalink_val_to_description_doc},
    {"open_dead", wirelet_open_dead, METH_VARARGS, open_dead_doc},
    {"open_dead_with_tstamp_precision", wirelet_open_dead_with_tstamp_precision, METH_VARARGS,
     open_dead_with_tstamp_precision_doc},
    {"statustostr", wirelet_statustostr, METH_VARARGS, statustostr_doc},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 gives the module no per-module state, so it keeps its state in process-wide
// globals and is made once per process rather than once per interpreter.
static PyModuleDef wirelet_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "wirelet",
    .m_doc = "A wrapper for the Packet Capture (PCAP) library",
    .m_size = -1,
    .m_methods = wirelet_functions,
};

// One named integer to publish as a module attribute; the value is a long because
// PyModule_AddIntConstant takes one.
struct IntConstant {
    // The attribute name, a string literal that lives as long as the program.
    const char *name;
    long value;
};

// Fixed values, whatever the libpcap headers in use define.
static const IntConstant constants[] = {
    {"DLT_NULL", 0},         {"DLT_EN10MB", 1},       {"DLT_IEEE802", 6},
    {"DLT_ARCNET", 7},       {"DLT_SLIP", 8},         {"DLT_PPP", 9},
    {"DLT_FDDI", 10},        {"DLT_ATM_RFC1483", 11}, {"DLT_RAW", 12},
    {"DLT_PPP_SERIAL", 50},  {"DLT_PPP_ETHER", 51},   {"DLT_C_HDLC", 104},
    {"DLT_IEEE802_11", 105}, {"DLT_LOOP", 108},       {"DLT_LINUX_SLL", 113},
    {"DLT_LTALK", 114},      {"PCAP_D_INOUT", 0},     {"PCAP_D_IN", 1},
    {"PCAP_D_OUT", 2},
    {"PCAP_TSTAMP_PRECISION_MICRO", 0},
    {"PCAP_TSTAMP_PRECISION_NANO", 1},
    {"PCAP_TSTAMP_HOST", 0},
    {"PCAP_TSTAMP_HOST_LOWPREC", 1},
    {"PCAP_TSTAMP_HOST_HIPREC", 2},
    {"PCAP_TSTAMP_ADAPTER", 3},
    {"PCAP_TSTAMP_ADAPTER_UNSYNCED", 4},
    {"PCAP_TSTAMP_HOST_HIPREC_UNSYNCED", 5},
    {"PCAP_ERROR", -1},
    {"PCAP_ERROR_BREAK", -2},
    {"PCAP_ERROR_NOT_ACTIVATED", -3},
    {"PCAP_ERROR_ACTIVATED", -4},
    {"PCAP_ERROR_NO_SUCH_DEVICE", -5},
    {"PCAP_ERROR_RFMON_NOTSUP", -6},
    {"PCAP_ERROR_NOT_RFMON", -7},
    {"PCAP_ERROR_PERM_DENIED", -8},
    {"PCAP_ERROR_IFACE_NOT_UP", -9},
    {"PCAP_ERROR_CANTSET_TSTAMP_TYPE", -10},
    {"PCAP_ERROR_PROMISC_PERM_DENIED", -11},
    {"PCAP_ERROR_TSTAMP_PRECISION_NOTSUP", -12},
    {"PCAP_WARNING", 1},
    {"PCAP_WARNING_PROMISC_NOTSUP", 2},
    {"PCAP_WARNING_TSTAMP_TYPE_NOTSUP", 3},
};

// The additions below fail only when memory runs out; carrying on then would
// hand the interpreter a module with an exception pending, so any failure
// fails the import with that exception instead.
PyMODINIT_FUNC PyInit_wirelet(void)
{
    // Ref takes over the one reference PyModule_Create2 returns, null included, which the test
    // below catches with the exception already set.
    Ref module = Ref::steal(PyModule_Create2(&wirelet_module, PYTHON_API_VERSION));
    if (!module)
        return nullptr;
    // BPFProgramType must be ready before it is published below as the module's BPFProgram
    // attribute.
    if (ready_type(&BPFProgramType) < 0)
        return nullptr;
    // The other types too, once, before any thread makes their objects.
    if (ready_type(&Pcaptype) < 0 || ready_type(&Pkthdr_type) < 0 || ready_type(&Pdumpertype) < 0
        || !raw_io_start() || !async_reads_start())
        return nullptr;
    // PyModule_AddObjectRef does not steal: the module takes a reference of its own to the static
    // type object.
    if (PyModule_AddObjectRef(module.get(), "BPFProgram", reinterpret_cast<PyObject *>(&BPFProgramType)) < 0)
        return nullptr;
    // Each table entry becomes an attribute, DLT_EN10MB with 1 or PCAP_ERROR with -1, say; the
    // loop stops at the first addition that fails.
    for (const IntConstant &c : constants) {
        if (PyModule_AddIntConstant(module.get(), c.name, c.value) < 0)
            return nullptr;
    }
    // Both helpers signal failure with a negative result, as the PyModule_Add calls above do, and
    // any failure ends the import.
    if (add_device_types(module.get()) < 0 || add_error_classes(module.get()) < 0)
        return nullptr;
    // WIRELET_VERSION must expand to a C string, since it is passed where
    // PyModule_AddStringConstant takes a const char pointer.
    if (PyModule_AddStringConstant(module.get(), "__version__", WIRELET_VERSION) < 0)
        return nullptr;
#ifdef Py_GIL_DISABLED
    // Everything the interpreter lock guarded has exclusion of its own (see
    // the mutexes of src/handle.h, src/dumper.cpp and src/compiler.cpp).
    if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0)
        return nullptr;
#endif
    // Here the Ref gives up its reference to the caller as the import's result, rather than
    // dropping it.
    return module.release();
}

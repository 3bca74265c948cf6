// The module's exception classes.
#include "errors.h"

PyObject *PcapError = nullptr;
PyObject *BPFError = nullptr;

int add_error_classes(PyObject *module)
{
    PcapError = PyErr_NewException("wirelet.PcapError", nullptr, nullptr);
    BPFError = PcapError != nullptr ? PyErr_NewException("wirelet.BPFError", nullptr, nullptr) : nullptr;
    if (BPFError == nullptr || PyModule_AddObjectRef(module, "PcapError", PcapError) < 0
        || PyModule_AddObjectRef(module, "BPFError", BPFError) < 0) {
        Py_CLEAR(PcapError);
        Py_CLEAR(BPFError);
        return -1;
    }
    return 0;
}

PyObject *raise_pcap_error(pcap_t *handle)
{
    return raise_errbuf(pcap_geterr(handle));
}

PyObject *raise_status(int status)
{
    return raise_errbuf(pcap_statustostr(status));
}

PyObject *raise_errbuf(const char *errbuf)
{
    PyErr_SetString(PcapError, errbuf);
    return nullptr;
}

"""A Python host that opens the runtime with ctypes (dlopen) and calls it through dlsym.

Usage: ctypes_host.py RUNTIME local|global DEVICE_BINARY

It registers the device binary and two kernels, launches alpha on stream 0, beta on stream 1
(by flag), synchronises stream 0, launches alpha on stream 1, synchronises stream 1 with a
time-out and then the device. Each call is printed as "<function> -> <result>"; any result
other than 0 ends the host with status 1.
"""
import ctypes
import sys


class DevBinary(ctypes.Structure):
    _fields_ = [("magic", ctypes.c_uint32), ("version", ctypes.c_uint32),
                ("data", ctypes.c_void_p), ("length", ctypes.c_uint64)]


def main():
    path, scope, binary_path = sys.argv[1:4]
    mode = {"local": ctypes.RTLD_LOCAL, "global": ctypes.RTLD_GLOBAL}[scope]
    rt = ctypes.CDLL(path, mode=mode)
    p = ctypes.c_void_p
    u32 = ctypes.c_uint32
    prototypes = {
        "rtDevBinaryRegister": [ctypes.POINTER(DevBinary), ctypes.POINTER(p)],
        "rtFunctionRegister": [p, p, ctypes.c_char_p, p, u32],
        "rtKernelLaunch": [p, u32, p, u32, p, p],
        "rtKernelLaunchWithFlagV2": [p, u32, p, p, p, u32, p],
        "rtStreamSynchronize": [p],
        "rtStreamSynchronizeWithTimeout": [p, ctypes.c_int32],
        "rtDeviceSynchronize": [],
    }
    for name, argtypes in prototypes.items():
        function = getattr(rt, name)
        function.argtypes = argtypes
        function.restype = ctypes.c_int32

    failed = False

    def call(name, *args):
        nonlocal failed
        result = getattr(rt, name)(*args)
        print(f"{name} -> {result}", flush=True)
        failed = failed or result != 0

    with open(binary_path, "rb") as f:
        image = f.read()
    data = ctypes.create_string_buffer(image, len(image))
    binary = DevBinary(0x43554245, 0, ctypes.cast(data, p), len(image))
    handle = p()
    call("rtDevBinaryRegister", ctypes.byref(binary), ctypes.byref(handle))
    stubs = (ctypes.c_char * 2)()
    alpha = ctypes.addressof(stubs)
    beta = alpha + 1
    stream = [p(0x5000), p(0x5100)]
    call("rtFunctionRegister", handle, alpha, b"alpha", None, 0)
    call("rtFunctionRegister", handle, beta, b"beta", None, 0)
    call("rtKernelLaunch", alpha, 1, None, 0, None, stream[0])
    call("rtKernelLaunchWithFlagV2", beta, 1, None, None, stream[1], 0, None)
    call("rtStreamSynchronize", stream[0])
    call("rtKernelLaunch", alpha, 1, None, 0, None, stream[1])
    call("rtStreamSynchronizeWithTimeout", stream[1], 1000)
    call("rtDeviceSynchronize")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

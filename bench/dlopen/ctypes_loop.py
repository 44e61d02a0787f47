"""rtKernelLaunch through ctypes, N times in a row: prints the nanoseconds per call.

Usage: ctypes_loop.py RUNTIME local|global N
"""
import ctypes
import sys
import time

path, scope, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
mode = ctypes.RTLD_GLOBAL if scope == "global" else ctypes.RTLD_LOCAL
rt = ctypes.CDLL(path, mode=mode)
launch = rt.rtKernelLaunch
p = ctypes.c_void_p
launch.argtypes = [p, ctypes.c_uint32, p, ctypes.c_uint32, p, p]
launch.restype = ctypes.c_int32
stub = ctypes.create_string_buffer(1)
address = ctypes.addressof(stub)
rt.rtFunctionRegister(None, p(address), b"bench_kernel", None, 0)
start = time.perf_counter()
for _ in range(count):
    launch(address, 1, None, 0, None, 0x5000)
print("%.1f" % ((time.perf_counter() - start) / count * 1e9))

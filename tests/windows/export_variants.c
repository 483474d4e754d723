/* Small DLLs that check_exports.sh must reject, one fault each, chosen
   with a macro:
     EXTRA_NAME    a sixth export
     STDCALL       UDMMain decorated as UDMMain@24
     ORDINAL_ONLY  a sixth export without a name (with the .def file)
     MISSING       no ListNodeInfo2
     RUNTIME_DLL   built with -shared-libgcc: a 64-bit division imports the
                   GCC runtime DLL
   Without a macro the DLL is correct and must pass. */
#include <stdint.h>

#if defined(STDCALL)
#define CALL __stdcall
#else
#define CALL __cdecl
#endif

#define EXPORT __declspec(dllexport)

EXPORT int32_t __cdecl UDMInit(void* report, void* service, void* info) { return report && service && info; }
EXPORT int32_t __cdecl GetVersionNumber(void) { return 2; }
#if defined(RUNTIME_DLL)
EXPORT int32_t __cdecl UDCmodelOpt(void) {
  volatile uint64_t a = 90, b = 10;
  return (int32_t)(a / b);
}
#else
EXPORT int32_t __cdecl UDCmodelOpt(void) { return 9; }
#endif
#if !defined(MISSING)
EXPORT void* __cdecl ListNodeInfo2(uint32_t index) { return index ? 0 : (void*)0; }
#endif
EXPORT int32_t CALL UDMMain(int32_t callType, char* text, double* in, double* out, uint32_t instance,
                            uint32_t record) {
  return callType + (text != 0) + (in != 0) + (out != 0) + (int32_t)(instance + record);
}
#if defined(EXTRA_NAME) || defined(ORDINAL_ONLY)
EXPORT int32_t __cdecl Helper(void) { return 1; }
#endif

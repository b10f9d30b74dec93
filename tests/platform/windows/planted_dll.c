/* A DLL planted beside a program under a system DLL's name (userenv.dll, crypt32.dll ...).
 * Every function of the real DLL is exported (planted_dll.def, made at configure time) and
 * does nothing. Once loaded it leaves "<name>.loaded" beside itself and ends the process
 * with status 99, so that a test sees it was loaded whatever the program does next. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH + 16];
    DWORD len = GetModuleFileNameW(self, path, MAX_PATH);
    if (len > 0 && len < MAX_PATH) {
      lstrcpyW(path + len, L".loaded");
      HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
      if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    }
    ExitProcess(99);
  }
  return TRUE;
}

int WINAPI qzPlantedStub(void) { return 0; }

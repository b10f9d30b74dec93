/* The planted DLLs' control: a program that imports userenv.dll as programs usually do
 * (resolved by the loader before it runs) and sets no search limit. Beside a planted
 * userenv.dll it must not reach its exit status 0. */
#include <windows.h>
#include <userenv.h>

int main(void) {
  wchar_t dir[MAX_PATH];
  DWORD size = MAX_PATH;
  HANDLE token = NULL;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    GetUserProfileDirectoryW(token, dir, &size);
    CloseHandle(token);
  }
  return 0;
}

// Imports tolvane_probe.dll: it starts only where the loader finds that DLL.
extern "C" __declspec(dllimport) int tolvane_probe();

int main() {
  return tolvane_probe() == 42 ? 0 : 1;
}

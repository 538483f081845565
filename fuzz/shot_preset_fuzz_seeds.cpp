// Writes the seed corpus of the shot-preset fuzz target into the folder
// given: a small preset of every line kind, and a few damaged ones.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  const char* seeds[] = {
      "VORTAN_SHOT 1\nP|VTSM Vortan-0001|wiggle%282%2C5%29|2|\nK|0.5|50|6612|6614|0|0|0:16.6:0:33.3\n"
      "K|1.25|0|6613|6613|1|1|\nP|VTSM Vortan-0002||0|1,0.5,0,1\n"
      "L|VTSM Vortan-0068|Smoke%20Source|0|0,350,0|0,0,0|100,100,100|0,0,0|0,0,0|1920,1080\n"
      "A|VTSM Vortan-2005|16|00a08c4500f04e45ffffffffffffffff\n",
      "VORTAN_SHOT 1\r\nP|VTSM Vortan-0003||0|4\r\nL|VTSM Vortan-0206|Floor|1|0,0,0|0,0,0|100,100,100|0,0,0|90,0,0|"
      "3840,2160\r\n",
      "VORTAN_SHOT 1\nP|VTSM Vortan-0001||0|1');alert(1);('\nK|NaN|1|6612|6612|0|0|\n",
      "VORTAN_SHOT 2\nP|VTSM Vortan-0001||0|1\n"};
  int n = 0;
  for (const char* s : seeds) {
    const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++) + ".vshot";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fputs(s, f);
    std::fclose(f);
  }
  return 0;
}

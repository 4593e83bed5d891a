// Without libFuzzer a target is a program that replays the files and
// folders named on its command line: each file as it stands (its last byte
// is the control byte), and with each control byte in kControls appended,
// so that plain FLIC files are run in several ways too.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

const uint8_t kControls[] = {0x00, 0x01, 0x02, 0xFC, 0xFD, 0xFE, 0xFF};

bool replayFile(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    for (uint8_t control : kControls) {
        std::vector<uint8_t> input = bytes;
        input.push_back(control);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int files = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0)
            continue; // an absent folder (the samples) is not an error
        if (!S_ISDIR(st.st_mode)) {
            files += replayFile(argv[i]);
            continue;
        }
        std::vector<std::string> names;
        if (DIR *d = opendir(argv[i])) {
            while (struct dirent *e = readdir(d))
                names.push_back(std::string(argv[i]) + "/" + e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string &p : names) {
            struct stat fs;
            if (stat(p.c_str(), &fs) == 0 && S_ISREG(fs.st_mode) && replayFile(p))
                files++;
        }
    }
    printf("replayed %d files\n", files);
    return 0;
}

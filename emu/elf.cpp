#include "emu/elf.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

constexpr uint16_t kMachineArm = 40;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint8_t kSttFunc = 2;

struct Reader {
    const std::string& path;
    const std::vector<uint8_t>& data;

    [[noreturn]] void fail(const std::string& what) const { throw std::runtime_error(path + ": " + what); }
    void need(uint64_t off, uint64_t len, const char* what) const {
        if (off > data.size() || len > data.size() - off) fail(std::string("truncated ") + what);
    }
    uint32_t u32(uint64_t off) const {
        need(off, 4, "file");
        uint32_t v;
        std::memcpy(&v, &data[off], 4);
        return v;
    }
    uint16_t u16(uint64_t off) const {
        need(off, 2, "file");
        uint16_t v;
        std::memcpy(&v, &data[off], 2);
        return v;
    }
};

// "Wave_Buffer_Fill()" -> "Wave_Buffer_Fill"; empty for names that are not mangled C++ functions.
std::string demangle_function(const std::string& name) {
    if (name.rfind("_Z", 0) != 0) return {};
    int status = 0;
    char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !out) return {};
    std::string d(out);
    std::free(out);
    const auto paren = d.find('(');
    return paren == std::string::npos ? d : d.substr(0, paren);
}

// The file's bytes: a regular file (a device or FIFO is refused without reading or waiting on it)
// of at most kMaxFileBytes.
std::vector<uint8_t> read_image(const std::string& path) {
    const auto fail = [&](const std::string& what) { throw std::runtime_error(path + ": " + what); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail(std::string("cannot open the file: ") + std::strerror(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(std::string("cannot read the file: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail("not a regular file (the chip image is an ELF file)");
    const std::string limit = "larger than the limit of " + std::to_string(ElfImage::kMaxFileBytes >> 10) +
                              " KiB for a chip image (the chip has 128 KB of flash)";
    if (static_cast<uint64_t>(st.st_size) > ElfImage::kMaxFileBytes) fail(limit);
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(std::string("cannot read the file: ") + std::strerror(errno));
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
        if (data.size() > ElfImage::kMaxFileBytes) fail(limit); // it grew while being read
    }
    return data;
}

} // namespace

ElfImage ElfImage::load(const std::string& path) {
    return parse(read_image(path), path);
}

ElfImage ElfImage::parse(const std::vector<uint8_t>& data, const std::string& file) {
    const Reader r{file, data};

    // The magic first: a short text file is not an ELF file; a short file with the magic is a truncated one.
    if (data.size() < 4 || std::memcmp(data.data(),
                                       "\x7F"
                                       "ELF",
                                       4) != 0)
        r.fail("not an ELF file");
    r.need(0, 52, "ELF header");
    if (data[4] != 1 || data[5] != 1) r.fail("not a 32-bit little-endian ELF file");
    if (r.u16(18) != kMachineArm) r.fail("not an ARM executable");

    ElfImage img;
    img.entry_ = r.u32(24);
    const uint32_t phoff = r.u32(28), shoff = r.u32(32);
    const uint16_t phentsize = r.u16(42), phnum = r.u16(44), shentsize = r.u16(46), shnum = r.u16(48);

    if (phnum == 0) r.fail("no program headers");
    if (phentsize < 32) r.fail("bad program header size");
    for (uint32_t i = 0; i < phnum; ++i) {
        const uint64_t ph = phoff + uint64_t{i} * phentsize;
        r.need(ph, 32, "program header");
        if (r.u32(ph) != kPtLoad) continue;
        ElfSegment s;
        const uint32_t offset = r.u32(ph + 4), filesz = r.u32(ph + 16);
        s.vaddr = r.u32(ph + 8);
        s.paddr = r.u32(ph + 12);
        s.mem_size = r.u32(ph + 20);
        if (filesz > s.mem_size) r.fail("segment with more file bytes than memory bytes");
        r.need(offset, filesz, "segment");
        s.bytes.assign(data.begin() + offset, data.begin() + offset + filesz);
        img.segments_.push_back(std::move(s));
    }

    if (shoff && shnum) {
        if (shentsize < 40) r.fail("bad section header size");
        for (uint32_t i = 0; i < shnum; ++i) {
            const uint64_t sh = shoff + uint64_t{i} * shentsize;
            r.need(sh, 40, "section header");
            if (r.u32(sh + 4) != kShtSymtab) continue;
            const uint32_t sym_off = r.u32(sh + 16), sym_size = r.u32(sh + 20), link = r.u32(sh + 24);
            if (link >= shnum) r.fail("symbol table without a string table");
            const uint64_t strsh = shoff + uint64_t{link} * shentsize;
            r.need(strsh, 40, "section header");
            const uint32_t str_off = r.u32(strsh + 16), str_size = r.u32(strsh + 20);
            r.need(sym_off, sym_size, "symbol table");
            r.need(str_off, str_size, "string table");
            for (uint32_t s = 16; s + 16 <= sym_size; s += 16) { // entry 0 is the null symbol
                const uint64_t e = sym_off + s;
                const uint32_t name_off = r.u32(e);
                if (name_off == 0 || name_off >= str_size) continue;
                const uint16_t shndx = r.u16(e + 14);
                if (shndx == 0) continue; // undefined
                const char* name = reinterpret_cast<const char*>(&data[str_off + name_off]);
                const std::size_t len = strnlen(name, str_size - name_off);
                ElfSymbol sym;
                sym.name.assign(name, len);
                if (sym.name.empty() || sym.name[0] == '$') continue; // mapping symbols ($t, $d)
                sym.value = r.u32(e + 4);
                sym.size = r.u32(e + 8);
                sym.function = (data[e + 12] & 0xFu) == kSttFunc;
                if (sym.function) sym.demangled = demangle_function(sym.name);
                img.symbols_.push_back(std::move(sym));
            }
        }
    }
    return img;
}

std::optional<ElfSymbol> ElfImage::find(std::string_view name) const {
    for (const ElfSymbol& s : symbols_) {
        if (s.name == name || (!s.demangled.empty() && s.demangled == name)) {
            ElfSymbol out = s;
            if (out.function) out.value &= ~1u;
            return out;
        }
    }
    return std::nullopt;
}

ElfSymbol ElfImage::require(std::string_view name) const {
    auto s = find(name);
    if (!s) throw std::runtime_error("the image has no symbol " + std::string(name));
    return *s;
}

const ElfSymbol* ElfImage::function_at(uint32_t addr) const {
    for (const ElfSymbol& s : symbols_) {
        if (!s.function) continue;
        const uint32_t start = s.value & ~1u;
        if (addr >= start && addr < start + (s.size ? s.size : 2)) return &s;
    }
    return nullptr;
}

} // namespace emu

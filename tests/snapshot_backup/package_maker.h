// Small snapshot packages for the import tests, written by Python's zipfile
// (a writer independent of the program's), with a manifest built from a
// few overrides of a valid one.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"

namespace import_test {

struct ZipEntry {
    std::string name;
    std::string bytes;    // ignored for a name ending with "/"; a link's target
    bool link = false;    // stored as a symbolic link (Unix attributes)
    bool stored = false;  // kept as it is rather than deflated
};

// A valid manifest of a package with `scope`, changed by `patch` (a JSON
// merge patch: null removes a key).
inline std::string manifest_text(nlohmann::ordered_json patch = nlohmann::ordered_json::object()) {
    nlohmann::ordered_json m = {{"schemaVersion", 1},
                                {"device", "desk"},
                                {"exportedAt", "2025-03-01T14:05:09"},
                                {"appVersion", "3.5.3"},
                                {"scope",
                                 {{"notes", true},
                                  {"images", true},
                                  {"pdfs", true},
                                  {"sources", false},
                                  {"settings", true}}},
                                {"stats",
                                 {{"notesCount", 2},
                                  {"foldersCount", 0},
                                  {"tagsCount", 0},
                                  {"imagesCount", 1},
                                  {"pdfsCount", 0},
                                  {"sourcesCount", 0},
                                  {"assetsSize", 5}}},
                                {"isDev", false},
                                {"dbUserVersion", 73}};
    m.merge_patch(patch);
    return m.dump(2);
}

inline void make_zip(const std::filesystem::path& out, const std::vector<ZipEntry>& entries) {
    const std::filesystem::path work = out.string() + ".parts";
    std::filesystem::create_directories(work);
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto part = work / std::to_string(i);
        test_support::write_file(part, entries[i].bytes);
        list.push_back({{"name", entries[i].name},
                        {"file", part.string()},
                        {"link", entries[i].link},
                        {"stored", entries[i].stored}});
    }
    test_support::write_file(work / "list.json", list.dump());
    const std::string script =
        "import json,sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
        "for e in json.load(open(sys.argv[2])):\n"
        "  if e['name'].endswith('/'): z.writestr(zipfile.ZipInfo(e['name']),b'')\n"
        "  elif e['link']:\n"
        "    i=zipfile.ZipInfo(e['name']);i.create_system=3;i.external_attr=0o120777<<16\n"
        "    z.writestr(i,open(e['file'],'rb').read())\n"
        "  else: z.writestr(e['name'],open(e['file'],'rb').read(),\n"
        "                  zipfile.ZIP_STORED if e['stored'] else zipfile.ZIP_DEFLATED)\n"
        "z.close()\n";
    test_support::write_file(work / "make.py", script);
    const std::string cmd = "python3 '" + (work / "make.py").string() + "' '" + out.string() +
                            "' '" + (work / "list.json").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::filesystem::remove_all(work);
}

// Replaces every occurrence of `from` in the file at `zip` with `to` (of the
// same length): a name that no writer stores, such as one with a NUL, put
// into the local header and the central directory of an entry written
// under a stand-in name.
inline void patch_bytes(const std::filesystem::path& zip, const std::string& from,
                        const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    std::string data = test_support::read_file(zip);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = data.find(from, at)) != std::string::npos; at += to.size()) {
        data.replace(at, from.size(), to);
        ++count;
    }
    ASSERT_EQ(count, 2u) << "the name of one entry, in its local header and the directory";
    test_support::write_file(zip, data);
}

// Rewrites the uncompressed size that the package at `zip` declares for its
// entry `name` (local header and central directory), as a tampered package
// does; the compressed data stays as it was.
inline void declare_size(const std::filesystem::path& zip, const std::string& name,
                         std::uint32_t size) {
    const std::filesystem::path script = zip.string() + ".declare.py";
    test_support::write_file(
        script,
        "import struct,sys,zipfile\n"
        "path,name,size=sys.argv[1],sys.argv[2],int(sys.argv[3])\n"
        "data=bytearray(open(path,'rb').read())\n"
        "z=zipfile.ZipFile(path);info=z.getinfo(name);z.close()\n"
        "struct.pack_into('<I',data,info.header_offset+22,size)\n"
        "eocd=data.rfind(b'PK\\x05\\x06');p=struct.unpack_from('<I',data,eocd+16)[0]\n"
        "while data[p:p+4]==b'PK\\x01\\x02':\n"
        "  n,m,k=struct.unpack_from('<HHH',data,p+28)\n"
        "  if data[p+46:p+46+n].decode()==name: struct.pack_into('<I',data,p+24,size)\n"
        "  p+=46+n+m+k\n"
        "open(path,'wb').write(data)\n");
    const std::string cmd = "python3 '" + script.string() + "' '" + zip.string() + "' '" + name +
                            "' " + std::to_string(size);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::filesystem::remove(script);
}

}  // namespace import_test

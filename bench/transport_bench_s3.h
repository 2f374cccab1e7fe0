// The S3 section of the transport benchmark: attachment PUTs and HEADs of
// the S3 backend to moto, beside Debian's awscli limited to one request at
// a time, in the same run.
#pragma once

#include <filesystem>

namespace transport_bench {

struct S3BenchOptions {
    std::filesystem::path peers_dir;  // tests/peers (moto_peer.py)
    std::filesystem::path bench_dir;  // bench/ (transport_bench_s3_awscli.py)
    int attachments = 1000;
    int attachment_bytes = 4096;
    int rounds = 3;
};

// Prints the figures; false when the section could not run (moto or awscli
// missing, a failed request), with the reason printed.
bool run_s3_section(const S3BenchOptions& options);

}  // namespace transport_bench

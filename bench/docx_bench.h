// The Word and HTML export benchmarks, each beside the tool that does the
// bare job.
#pragma once

namespace docx_bench {

void word_bench(int argc, char** argv);
void html_bench(int argc, char** argv);

}  // namespace docx_bench

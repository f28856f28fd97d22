/*
 * Thin wrappers over the terminal line helpers that give Grafana provisioning its step, tick and
 * warning lines, always without colour.
 */
#include "grafana/print.h"

#include "base/term.h"

namespace quillmar::grafana {

void printStep(int step, std::string_view message) { term::StepLine(step, message, false); }

void printOK(std::string_view message) { term::MarkLine("  ", "\u2713 ", {}, message, false); }

void printWarn(std::string_view message) { term::MarkLine("  ", "\u26a0 ", {}, message, false); }

}  // namespace quillmar::grafana

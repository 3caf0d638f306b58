// SPDX-License-Identifier: MIT
#include "cli/write_option.h"

namespace host {

bool parseWrite(const QString& arg, const Project& project, WriteAnswer* out, QString* error) {
    auto fail = [&](const QString& what) {
        if (error) *error = QStringLiteral("--write %1: %2").arg(arg, what);
        return false;
    };
    // A label may hold "=" itself: the longest label that the argument starts with, followed by
    // "=", is the one meant.
    int eq = -1;
    for (int at = arg.indexOf(QLatin1Char('=')); at > 0; at = arg.indexOf(QLatin1Char('='), at + 1))
        if (project.indexOf(arg.left(at)) >= 0) eq = at;
    if (eq < 0) {
        eq = arg.indexOf(QLatin1Char('='));
        if (eq <= 0) return fail(QStringLiteral("expected LABEL=VALUE"));
    }
    const QString label = arg.left(eq);
    const WriteAdmission admission(project, FrontEnd::CommandLine);
    *out = admission.admit(label, arg.mid(eq + 1));
    if (out->ok()) return true;
    // A typed variable's value is named with its label, as its reasons speak of the engineering
    // value.
    const int index = project.indexOf(label);
    const bool typed = index >= 0 && project.variables[index].format.typed();
    return fail(out->refusal() == Refusal::BadValue && typed
                    ? QStringLiteral("\"%1\": %2").arg(label, out->reason())
                    : out->reason());
}

bool checkWritesFit(const QVector<WriteAnswer>& writes, const Project& project, QString* error) {
    const WriteAdmission admission(project, FrontEnd::CommandLine);
    WriteAnswer refusal;
    const int at = admission.fitTogether(writes, &refusal);
    if (at < 0) return true;
    if (error)
        *error = QStringLiteral("--write %1: %2. Nothing was sent; write fewer values in one run")
                     .arg(project.variables[writes[at].request().variable].label, refusal.reason());
    return false;
}

}  // namespace host

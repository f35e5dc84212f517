// Pulse records become engine gates: "type" names the gate, "qubitIndex" is the
// target, "controlQubit"/"controlQubit2" the controls (-1 when absent) and
// "angle" the rotation in degrees. Device qubit numbers are used as they stand.
#include "pulse_program.h"

#include <complex>

#include "engine/gates.h"
#include "engine/state_vector.h"

namespace veltor_emulator {

namespace {

// operandCount is 1 to 3, and operands[0..operandCount) hold the controls first and the target
// last.
struct PulseRecord {
    std::string type;
    long long operands[3] = {-1, -1, -1};  // controls first, target last
    int operandCount = 0;
    double angle = 0.0;
};

// An absent key yields the fallback and succeeds. A present key must be an integer: 1.5 or "2"
// fails.
bool read_int(const nlohmann::ordered_json& record, const char* key, long long fallback,
              long long& value) {
    auto it = record.find(key);
    if (it == record.end()) {
        value = fallback;
        return true;
    }
    if (!it->is_number_integer()) return false;
    value = it->get<long long>();
    return true;
}

// A missing "qubitIndex" is not rejected here. The target becomes -1 and is reported later as
// lying outside the register. A missing "angle" leaves the default of 0.0.
bool read_record(const nlohmann::ordered_json& record, std::size_t position, PulseRecord& out,
                 std::string& error) {
    const std::string where = "pulse record " + std::to_string(position);
    if (!record.is_object()) {
        error = where + " is not an object";
        return false;
    }
    auto type = record.find("type");
    if (type == record.end() || !type->is_string()) {
        error = where + " has no \"type\"";
        return false;
    }
    out.type = type->get<std::string>();
    long long target = -1, control = -1, control2 = -1;
    if (!read_int(record, "qubitIndex", -1, target) || !read_int(record, "controlQubit", -1, control) ||
        !read_int(record, "controlQubit2", -1, control2)) {
        error = where + " has a qubit number that is not an integer";
        return false;
    }
    auto angle = record.find("angle");
    if (angle != record.end()) {
        if (!angle->is_number()) {
            error = where + " has an angle that is not a number";
            return false;
        }
        out.angle = angle->get<double>();
    }
    // Rejecting a second control without a first keeps the controls packed at the front of
    // operands.
    if (control2 >= 0 && control < 0) {
        error = where + " has a second control without a first";
        return false;
    }
    out.operandCount = 0;
    if (control >= 0) out.operands[out.operandCount++] = control;
    if (control2 >= 0) out.operands[out.operandCount++] = control2;
    // The target is always appended, even when it is -1, so every record has at least one operand
    // for the range check.
    out.operands[out.operandCount++] = target;
    return true;
}

// Bounds the memory of measurement branching (amplitudes over all branches).
constexpr std::size_t kMaxBranchAmplitudes = std::size_t{1} << 24;

// Because measurement projections are not renormalised, this sum of squared magnitudes is the
// probability of reaching the branch.
double weight_of(const state_vector& state) {
    double sum = 0.0;
    for (const auto& amplitude : state) sum += std::norm(amplitude);
    return sum;
}

// Every type not listed here, MEASURE included, takes one qubit; the arity check below compares
// this count with the operands the record named.
int operands_of(const std::string& type) {
    if (type == "CNOT" || type == "YCON" || type == "ZCON") return 2;
    if (type == "CCX") return 3;
    return 1;
}

}  // namespace

bool run_pulse_program(const nlohmann::ordered_json& program, int qubits,
                       std::vector<double>& probabilities, std::string& error) {
    probabilities.clear();
    // With 0 qubits the valid range is 0..-1, so only an empty "gates" list can succeed.
    if (qubits < 0 || qubits > kMaxTaskQubits) {
        error = "task_qubits must lie between 0 and " + std::to_string(kMaxTaskQubits);
        return false;
    }
    if (!program.is_object()) {
        error = "the pulse program is not an object";
        return false;
    }
    auto gates = program.find("gates");
    if (gates == program.end() || !gates->is_array()) {
        error = "the pulse program has no \"gates\" array";
        return false;
    }
    auto measures = program.find("measures");
    if (measures != program.end() && !measures->is_array()) {
        error = "\"measures\" is not an array";
        return false;
    }

    // Check every record before touching the state, so a bad program fails whole.
    std::vector<PulseRecord> records;
    for (std::size_t i = 0; i < gates->size(); ++i) {
        PulseRecord record;
        if (!read_record((*gates)[i], i, record, error)) return false;
        const std::string where = "pulse record " + std::to_string(i) + " (" + record.type + ")";
        for (int k = 0; k < record.operandCount; ++k) {
            if (record.operands[k] < 0 || record.operands[k] >= qubits) {
                error = where + " acts on qubit " + std::to_string(record.operands[k]) +
                        " outside 0.." + std::to_string(qubits - 1);
                return false;
            }
            // Catches a qubit named twice, for example CNOT with control 2 and target 2.
            for (int j = 0; j < k; ++j)
                if (record.operands[j] == record.operands[k]) {
                    error = where + " names qubit " + std::to_string(record.operands[k]) + " twice";
                    return false;
                }
        }
        // The type is checked against the engine's gate table before the arity check, so an
        // unknown type is never reported as having the wrong qubit count.
        if (gates::getGateIndex(record.type) == GATE_INVALID) {
            error = where + " is not a pulse type of the device";
            return false;
        }
        if (operands_of(record.type) != record.operandCount) {
            error = where + " needs " + std::to_string(operands_of(record.type)) + " qubits, has " +
                    std::to_string(record.operandCount);
            return false;
        }
        records.push_back(record);
    }

    // A measurement splits every branch into its two outcomes. The projections are
    // not renormalised, so each branch's squared amplitudes already carry its weight
    // and the read-out is their sum over all branches.
    std::vector<state_vector> branches;
    branches.push_back(make_ground_state(static_cast<unsigned long>(qubits)));
    const std::size_t size = branches.front().size();
    for (const PulseRecord& record : records) {
        if (record.type == "MEASURE") {
            // The bound assumes both outcomes survive. At 20 qubits (2^20 amplitudes), four
            // splitting measurements reach 16 branches, which is exactly 2^24. A fifth would need
            // 2^25, so it fails.
            if ((branches.size() * 2) * size > kMaxBranchAmplitudes) {
                error = "too many measurement branches to simulate";
                return false;
            }
            std::vector<state_vector> split;
            for (state_vector& branch : branches) {
                // Each branch is copied before measuring, because the measurement projects in
                // place; the original and the copy keep opposite outcomes.
                state_vector one = copy_state(branch);
                gates::executeGateMeasure(branch, static_cast<unsigned long>(record.operands[0]), true);
                gates::executeGateMeasure(one, static_cast<unsigned long>(record.operands[0]), false);
                // An outcome whose weight is exactly zero is dropped, so measuring a qubit that is
                // already in a definite state does not double the branch count.
                if (weight_of(branch) > 0.0) split.push_back(std::move(branch));
                if (weight_of(one) > 0.0) split.push_back(std::move(one));
            }
            branches = std::move(split);
            continue;
        }
        unsigned long bits[3] = {0, 0, 0};
        for (int k = 0; k < record.operandCount; ++k)
            bits[k] = static_cast<unsigned long>(qubits - 1 - record.operands[k]);
        for (state_vector& branch : branches) gates::executeGate(branch, bits, record.type, record.angle);
    }
    // Each index sums its squared amplitudes over all branches, which adds the outcome
    // probabilities of every measurement path.
    probabilities.assign(size, 0.0);
    for (const state_vector& branch : branches)
        for (std::size_t i = 0; i < size; ++i) probabilities[i] += std::norm(branch[i]);
    return true;
}

}  // namespace veltor_emulator

// SPDX-License-Identifier: MIT
#include "address_map.h"

#include "live_values.h"

#include <QJsonArray>

#include <stdexcept>

namespace plcsim {

uint16_t initialInputRegister(int station, uint16_t address) {
    // The subtraction wraps at 16 bits, so addresses below the base get large offsets: address 0
    // has offset 35435. Station 2 at address 30103 starts as 2 * 1000 + 2 = 2002.
    const uint16_t offset = static_cast<uint16_t>(address - kInputRegisterBase);
    return static_cast<uint16_t>(static_cast<uint32_t>(station) * 1000u + offset);
}

uint8_t initialDiscreteInput(int station, uint16_t address) {
    uint32_t offset;
    if (address >= kDiscreteArea0Base && address < kDiscreteArea2Base)
        offset = address - kDiscreteArea0Base;
    else
        offset = static_cast<uint16_t>(address - kDiscreteArea2Base);
    // Station 1 at 10003: offset 2, 2 * 7 + 1 = 15, divisible by 3, so the input is 1. At 10321
    // the offset restarts at 0 and the sum 1 gives 0.
    return (offset * 7u + static_cast<uint32_t>(station)) % 3u == 0 ? 1 : 0;
}

// Neither output is touched when the area is unknown. The cast keeps the low 16 bits, so element
// 65535 of area 1 lands on address 0.
bool readAddress(int area, int64_t element, uint16_t* address, int* function) {
    switch (area) {
    case 0:
        *function = MODBUS_FC_READ_DISCRETE_INPUTS;
        *address = uint16_t(element + kDiscreteArea0Base);
        return true;
    case 1:
        *function = MODBUS_FC_READ_COILS;
        *address = uint16_t(element + kCoilArea1Base);
        return true;
    case 2:
        *function = MODBUS_FC_READ_DISCRETE_INPUTS;
        *address = uint16_t(element + kDiscreteArea2Base);
        return true;
    case 3:
        *function = MODBUS_FC_READ_INPUT_REGISTERS;
        *address = uint16_t(element + kInputRegisterBase);
        return true;
    default: return false;
    }
}

bool writeAddress(int area, int64_t element, uint16_t* address) {
    switch (area) {
    case 1: *address = uint16_t(element + kCoilArea1Base); return true;
    // Area 2 is read back from discrete input 10321 + b, in another table, so a written bit
    // becomes readable only once mirrorCoil has copied it.
    case 2: *address = uint16_t(element + kCoilArea2Base); return true;
    case 3: *address = uint16_t(element + kHoldingRegisterBase); return true;
    default: return false;
    }
}

AddressMap::AddressMap(const std::vector<int>& stations) {
    for (int s : stations) {
        // A repeated station must be skipped: a second mapping would replace the pointer in maps_
        // and the first would never be freed.
        if (maps_.count(s)) continue;
        modbus_mapping_t* m = modbus_mapping_new_start_address(0, kTableSize, 0, kTableSize, 0,
                                                               kTableSize, 0, kTableSize);
        if (!m) throw std::runtime_error("out of memory for the station tables");
        // libmodbus hands the tables out zeroed, which is already the initial state of coils and
        // holding registers; only the two input tables need filling.
        for (int a = 0; a < kTableSize; ++a) {
            m->tab_input_bits[a] = initialDiscreteInput(s, uint16_t(a));
            m->tab_input_registers[a] = initialInputRegister(s, uint16_t(a));
        }
        maps_[s] = m;
        stations_.push_back(s);
    }
}

AddressMap::~AddressMap() {
    for (auto& entry : maps_) modbus_mapping_free(entry.second);
}

modbus_mapping_t* AddressMap::mapping(int station) const {
    auto it = maps_.find(station);
    return it == maps_.end() ? nullptr : it->second;
}

namespace {

uint16_t word(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

void mirrorCoil(modbus_mapping_t* m, uint16_t coil) {
    if (coil >= kCoilArea1Base && coil < kCoilArea2Base)
        return;  // area-1 bits 0..319: their mirror would be an area-0 input
    // Coil 321 goes to input 10321; the sum wraps, so coil 60000 goes to input 4464.
    m->tab_input_bits[uint16_t(coil + 10000)] = m->tab_bits[coil];
}

// Copies what the holding table contains now, so the write must already have been executed.
// Holding register 40103 goes to input register 30103, whose address is returned for noteWritten.
uint16_t mirrorHolding(modbus_mapping_t* m, uint16_t holding) {
    const uint16_t input = uint16_t(holding - 10000);
    m->tab_input_registers[input] = m->tab_registers[holding];
    return input;
}

}  // namespace

void AddressMap::enableLive(std::chrono::steady_clock::time_point start) {
    live_ = true;
    liveStart_ = start;
    // Both fields must be set first: animate returns at once while live_ is false, and it measures
    // from liveStart_.
    animate(start);
}

bool AddressMap::animated(int station, uint16_t inputRegister) const {
    uint16_t unused;
    // The call serves only to test whether the register is a live one; the value it computes for
    // time 0 is discarded.
    return live_ && liveInputRegister(inputRegister, 0, &unused) &&
           !written_.count({station, inputRegister});
}

void AddressMap::noteWritten(int station, uint16_t inputRegister) {
    uint16_t unused;
    // Writes made before enableLive leave no entry, so they do not stop a register from being
    // animated later.
    if (live_ && liveInputRegister(inputRegister, 0, &unused))
        written_.insert({station, inputRegister});
}

void AddressMap::animate(std::chrono::steady_clock::time_point now) {
    if (!live_) return;
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - liveStart_).count();
    for (int s : stations_) {
        modbus_mapping_t* m = maps_.at(s);
        for (uint16_t a : kLiveInputRegisters)
            if (animated(s, a)) liveInputRegister(a, ms, &m->tab_input_registers[a]);
        // area-0 inputs: no write reaches them
        for (uint16_t a : kLiveDiscreteInputs) liveDiscreteInput(a, ms, &m->tab_input_bits[a]);
    }
}

void AddressMap::mirrorWrite(int station, const uint8_t* req, int length) {
    modbus_mapping_t* m = mapping(station);
    // The function code is byte 1, the address bytes 2 and 3, and the value or quantity bytes 4
    // and 5, hence the minimum of 6.
    if (!m || length < 6) return;
    const uint16_t address = word(req + 2);
    switch (req[1]) {
    case MODBUS_FC_WRITE_SINGLE_COIL: mirrorCoil(m, address); break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER: noteWritten(station, mirrorHolding(m, address)); break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS: {
        const int n = word(req + 4);
        for (int i = 0; i < n; ++i) mirrorCoil(m, uint16_t(address + i));
        break;
    }
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
        const int n = word(req + 4);
        // A quantity of 2 from 40101 updates input registers 30101 and 30102. The cast wraps the
        // address, so the index stays inside the 65536 entries.
        for (int i = 0; i < n; ++i) noteWritten(station, mirrorHolding(m, uint16_t(address + i)));
        break;
    }
    default: break;
    }
}

QJsonObject AddressMap::dump() const {
    QJsonArray stations;
    // stations_ keeps the order given to the constructor, whereas maps_ would list the stations by
    // number.
    for (int s : stations_) {
        const modbus_mapping_t* m = maps_.at(s);
        QJsonObject coils, inputs, holding, inputRegs;
        for (int a = 0; a < kTableSize; ++a) {
            const QString key = QString::number(a);
            if (m->tab_bits[a] != 0) coils[key] = int(m->tab_bits[a]);
            uint8_t liveBit;
            if (m->tab_input_bits[a] != initialDiscreteInput(s, uint16_t(a)) &&
                !(live_ && liveDiscreteInput(uint16_t(a), 0, &liveBit)))
                inputs[key] = int(m->tab_input_bits[a]);
            if (m->tab_registers[a] != 0) holding[key] = int(m->tab_registers[a]);
            if (m->tab_input_registers[a] != initialInputRegister(s, uint16_t(a)) &&
                !animated(s, uint16_t(a)))
                inputRegs[key] = int(m->tab_input_registers[a]);
        }
        QJsonObject entry;
        entry["station"] = s;
        entry["coils"] = coils;
        entry["discreteInputs"] = inputs;
        entry["holdingRegisters"] = holding;
        entry["inputRegisters"] = inputRegs;
        stations.append(entry);
    }
    QJsonObject root;
    root["stations"] = stations;
    return root;
}

}  // namespace plcsim

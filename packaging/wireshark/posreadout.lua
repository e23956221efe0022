-- SPDX-License-Identifier: MIT
-- Wireshark dissector for the position datagrams of the position readout.
--
-- possend broadcasts one UDP datagram from port 1001 to port 1001 in every
-- pass of its readout loop: 16 bytes, four IEEE-754 single-precision floats
-- X, Y, Z, W in little-endian byte order (not network order). X, Y and Z are
-- in inches or millimetres, W in its own unit. Nothing else is on the wire:
-- no header, no sequence number, no time stamp.
--
-- A payload of any other length is flagged (expert info "posreadout.length.wrong"):
-- the whole floats it holds are still shown, the bytes past 16 as trailing
-- data, as a logger would record it (padded with zeros, or cut to 16 bytes).
-- An empty datagram (UDP length 8) is flagged too. The length judged is the
-- one the UDP header gives, not what the capture kept: with a short snap
-- length (tshark -s 50) a whole datagram is not flagged, and only the floats
-- captured are shown.
--
-- Beside the positions, possend broadcasts its status datagram from port 1002
-- to port 1002 (posreadout-status(5)): one JSON object of at most 512
-- printable ASCII bytes saying what the numbers mean. It is decoded as
-- "posreadout.status": the run, the sequence, the unit, Y's mode, the title
-- and the whole text; a payload that is not such an object is flagged
-- (expert info "posreadout.status.wrong"). The dissector shows what the
-- datagram says; receivers check it strictly.
--
-- Installed where Wireshark loads its global Lua plugins; by hand:
--   tshark -X lua_script:posreadout.lua -r capture.pcap

local position_port = 1001
local packet_size = 16

local posreadout = Proto("posreadout", "Position readout datagram")

local axes = {
    ProtoField.float("posreadout.x", "X"),
    ProtoField.float("posreadout.y", "Y"),
    ProtoField.float("posreadout.z", "Z"),
    ProtoField.float("posreadout.w", "W"),
}
local axis_names = { "X", "Y", "Z", "W" }
local f_trailing = ProtoField.bytes("posreadout.trailing", "Trailing bytes")
local f_length = ProtoField.uint16("posreadout.length", "Payload length", base.DEC)

local e_length = ProtoExpert.new("posreadout.length.wrong", "Payload is not 16 bytes",
                                 expert.group.MALFORMED, expert.severity.WARN)

posreadout.fields = { axes[1], axes[2], axes[3], axes[4], f_trailing, f_length }
posreadout.experts = { e_length }

-- The datagram's tree and columns. `length` is the payload's length as sent
-- (from the UDP header), `captured` what the capture holds of it.
local function show(tvb, pinfo, tree, length, captured)
    pinfo.cols.protocol = "POSREADOUT"

    local subtree = tree:add(posreadout, tvb(), "Position readout")
    local length_item = subtree:add(f_length, length)
    length_item:set_generated()
    if length ~= packet_size then
        length_item:add_proto_expert_info(e_length,
            string.format("Payload is %d byte%s, not %d", length, length == 1 and "" or "s",
                          packet_size))
    end

    local shown = {}
    for i = 1, #axes do
        local offset = (i - 1) * 4
        if offset + 4 > length or offset + 4 > captured then
            break
        end
        local range = tvb(offset, 4)
        subtree:add_le(axes[i], range)
        shown[#shown + 1] = string.format("%s=%.4f", axis_names[i], range:le_float())
    end
    if length > packet_size and captured > packet_size then
        subtree:add(f_trailing, tvb(packet_size, captured - packet_size))
    end

    local info = table.concat(shown, " ")
    if length ~= packet_size then
        info = string.format("%s [%d bytes]", info, length)
    end
    if captured < length then
        info = string.format("%s [%d of %d bytes captured]", info, captured, length)
    end
    pinfo.cols.info = info
    subtree:append_text(", " .. info)
end

function posreadout.dissector(tvb, pinfo, tree)
    show(tvb, pinfo, tree, tvb:reported_len(), tvb:captured_len())
    return tvb:captured_len()
end

-- UDP hands no empty payload to a port's dissector: a datagram of UDP length 8
-- to or from the port is found after the dissection of the frame.
local udp_length = Field.new("udp.length")
local udp_srcport = Field.new("udp.srcport")
local udp_dstport = Field.new("udp.dstport")
local posreadout_empty = Proto("posreadout_empty", "Empty position readout datagram")

function posreadout_empty.dissector(tvb, pinfo, tree)
    local length, src, dst = udp_length(), udp_srcport(), udp_dstport()
    if not length or not src or not dst or length.value ~= 8 then
        return
    end
    if src.value ~= position_port and dst.value ~= position_port then
        return
    end
    show(tvb(tvb:len(), 0):tvb(), pinfo, tree, 0, 0)
end

register_postdissector(posreadout_empty)

DissectorTable.get("udp.port"):add(position_port, posreadout)

-- ---- the status datagram ------------------------------------------------------

local status_port = 1002
local status_most = 512

local status = Proto("posreadout.status", "Position readout status")
local s_fields = {
    run = ProtoField.string("posreadout.status.run", "Run"),
    seq = ProtoField.uint32("posreadout.status.seq", "Sequence", base.DEC),
    title = ProtoField.string("posreadout.status.title", "Title"),
    unit = ProtoField.string("posreadout.status.unit", "Unit of X, Y, Z"),
    y = ProtoField.string("posreadout.status.y", "Y mode"),
    zeroed = ProtoField.string("posreadout.status.zeroed", "Zeroed X, Y, Z, W"),
    comp = ProtoField.string("posreadout.status.comp", "Compensation X, Y, Z, W"),
    text = ProtoField.string("posreadout.status.text", "Text"),
}
local e_status = ProtoExpert.new("posreadout.status.wrong", "Not a status datagram",
                                 expert.group.MALFORMED, expert.severity.WARN)
status.fields = { s_fields.run, s_fields.seq, s_fields.title, s_fields.unit, s_fields.y, s_fields.zeroed,
                  s_fields.comp, s_fields.text }
status.experts = { e_status }

-- The value of a key of the one-line object: a string's text, or the
-- characters of a number or an array up to the next ',' or '}' outside it.
local function value_of(text, key)
    local s = text:match('"' .. key .. '":"([^"]*)"')
    if s then return s end
    local a = text:match('"' .. key .. '":(%[[^%]]*%])')
    if a then return a end
    return text:match('"' .. key .. '":([^,}]+)')
end

function status.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "POSREADOUT"
    local length = tvb:reported_len()
    local subtree = tree:add(status, tvb(), "Position readout status")
    local captured = tvb:captured_len()
    local text = captured > 0 and tvb(0, captured):string() or ""
    local wrong
    if length > status_most then
        wrong = string.format("Status is %d bytes, more than %d", length, status_most)
    elseif text:find("[^\32-\126]") then
        wrong = "Status holds a byte that is not printable ASCII"
    elseif not text:match("^{.*}$") or value_of(text, "v") ~= "1" then
        wrong = "Not a status object of version 1"
    end
    if captured > 0 then subtree:add(s_fields.text, tvb(0, captured)) end
    if wrong then
        subtree:add_proto_expert_info(e_status, wrong)
        pinfo.cols.info = "Status: " .. wrong
        return captured
    end
    local shown = {}
    for _, key in ipairs({ "run", "seq", "title", "unit", "y", "zeroed", "comp" }) do
        local v = value_of(text, key)
        if v then
            if key == "seq" then
                local n = tonumber(v)
                if n then subtree:add(s_fields.seq, tvb(0, captured), n):set_generated() end
            else
                subtree:add(s_fields[key], tvb(0, captured), v):set_generated()
            end
        end
    end
    local info = string.format("Status %s seq=%s %s Y %s \"%s\"", value_of(text, "run") or "?",
                               value_of(text, "seq") or "?", value_of(text, "unit") or "?",
                               value_of(text, "y") or "?", value_of(text, "title") or "")
    pinfo.cols.info = info
    subtree:append_text(", " .. info)
    return captured
end

DissectorTable.get("udp.port"):add(status_port, status)

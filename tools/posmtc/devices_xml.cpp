// SPDX-License-Identifier: MIT
// The agent's Devices.xml (see devices_xml.h).
#include "tools/posmtc/devices_xml.h"

#include "tools/posmtc/shdr.h"

namespace {

// Writes the Devices.xml that tells an agent what the adapter's lines mean. devices_xml() puts the
// header around one add_device() block for each name, and a block declares the availability item
// and four axis positions under the item names of the SHDR code. Names go into the text unescaped,
// so they need to have passed valid_device_name() first.
bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void add_data_item(std::string& out, const std::string& indent, const std::string& id, const char* name,
                   const char* rest)
{
    // rest is copied as it stands, so it has to be finished XML attributes, quotes included.
    out += indent + "<DataItem id=\"" + id + "\" name=\"" + name + "\" " + rest + "/>\n";
}

void add_device(std::string& out, const std::string& name, bool several)
{
    // Ids have to be unique within an XML document. With several devices the item ids therefore
    // start with the device's name, such as "mill3_"; with one they are the bare item names, so
    // several must be true for more than one name. Component ids carry the name either way.
    const std::string id_prefix = several ? name + "_" : "";
    const std::string component_prefix = name + "_";
    out += "    <Device id=\"" + component_prefix + "device\" name=\"" + name + "\" uuid=\"posmtc-" + name +
           "\">\n";
    out += "      <Description manufacturer=\"posreadout\">Position readout of " + name + "</Description>\n";
    out += "      <DataItems>\n";
    add_data_item(out, "        ", id_prefix + shdr_item_names[shdr_avail], shdr_item_names[shdr_avail],
                  "type=\"AVAILABILITY\" category=\"EVENT\"");
    out += "      </DataItems>\n";
    out += "      <Components>\n";
    out += "        <Axes id=\"" + component_prefix + "axes\" name=\"base\">\n";
    out += "          <Components>\n";
    static const char* const axes[] = {"X", "Y", "Z", "W"};
    for (int a = 0; a < 4; ++a) {
        // The axis items follow availability in shdr_item_names, so axes has to keep their order:
        // a = 0 pairs X with index 1, a = 3 pairs W with index 4.
        const char* item = shdr_item_names[a + 1];
        out += std::string("            <Linear id=\"") + component_prefix + axes[a] + "\" name=\"" + axes[a] +
               "\">\n";
        out += "              <DataItems>\n";
        add_data_item(out, "                ", id_prefix + item, item,
                      "type=\"POSITION\" subType=\"ACTUAL\" category=\"SAMPLE\" units=\"MILLIMETER\"");
        out += "              </DataItems>\n";
        out += "            </Linear>\n";
    }
    out += "          </Components>\n";
    out += "        </Axes>\n";
    out += "      </Components>\n";
    out += "    </Device>\n";
}

}  // namespace

bool valid_device_name(const std::string& name)
{
    // 32 characters pass, 33 do not.
    if (name.empty() || name.size() > 32) return false;
    // Component ids begin with the name, and an XML id cannot begin with a digit or a hyphen.
    if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
    for (char c : name)
        if (!name_char(c)) return false;
    return true;
}

std::string devices_xml(const std::vector<std::string>& names, bool several, std::int64_t now_us)
{
    std::string stamp = shdr_timestamp(now_us);
    // 19 characters reach the end of the seconds in the form YYYY-MM-DDTHH:MM:SS; what follows is
    // cut, and the Z for UTC is put back.
    stamp = stamp.substr(0, 19) + "Z";  // whole seconds in the header
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<MTConnectDevices xmlns=\"urn:mtconnect.org:MTConnectDevices:1.3\"\n"
           "                  xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
           "                  xsi:schemaLocation=\"urn:mtconnect.org:MTConnectDevices:1.3 "
           "http://www.mtconnect.org/schemas/MTConnectDevices_1.3.xsd\">\n";
    out += "  <Header creationTime=\"" + stamp +
           "\" sender=\"posmtc\" instanceId=\"0\" version=\"1.3.0\" bufferSize=\"131072\" "
           "assetBufferSize=\"0\" assetCount=\"0\"/>\n";
    out += "  <Devices>\n";
    for (const std::string& name : names)
        add_device(out, name, several);
    out += "  </Devices>\n";
    out += "</MTConnectDevices>\n";
    return out;
}

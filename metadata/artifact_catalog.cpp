#include "metadata/artifact_catalog.h"

#include <wx/xml/xml.h>

#include "metadata/entry_checks.h"
#include "zko/strings.h"
#include "zko/xml.h"

void ArtifactCatalog::readArtifactList(const wxString& path) {
    wxXmlDocument doc;
    zko::XmlLimits limits;
    limits.maxFileBytes = kMaxArtifactListBytes;
    limits.maxElements = kMaxCenterElements;
    if (!zko::loadXmlDocument(doc, zko::toAnsi(path), limits))
        return;
    const wxXmlNode* root = doc.GetRoot();
    if (!root || root->GetName() != wxS("ArtifactList"))
        return;

    for (const wxXmlNode* dir = root->GetChildren(); dir; dir = dir->GetNext()) {
        if (dir->GetType() != wxXML_ELEMENT_NODE || dir->GetName() != wxS("AritifactDirectory"))
            continue;
        wxString idText;
        if (!dir->GetAttribute(wxS("ID"), &idText))
            continue;

        zko::ArtifactList list;
        for (const wxXmlNode* node = dir->GetChildren(); node; node = node->GetNext()) {
            if (node->GetType() != wxXML_ELEMENT_NODE || node->GetName() != wxS("Artifact"))
                continue;
            zko::ref_ptr<zko::Artifact> artifact = zko::Artifact::fromXMLNode(node);
            if (!artifact)
                continue;
            if (!acceptArtifactLocation(artifact->location))
                continue;
            list.push_back(artifact);
            artifactsByLocation[artifact->location] = artifact;
        }
        artifactsByDirectory[zko::toAnsi(idText)] = std::move(list);
    }
}

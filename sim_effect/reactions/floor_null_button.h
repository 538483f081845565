// "Create Floor": a 3D Null layer named "Floor" at the comp's centre, turned
// to lie flat, linked as the instance's "Floor Null" by a script the host
// runs. Every failure is silent (a Null made before a later step failed stays
// in the comp); a missing host suite throws.
#pragma once

#include <nmb_host/effect_api.h>
#include <nmb_host/suites.h>

// The Link Floor script with the comp item id, the effect layer's and the
// Null's 1-based positions in the comp.
inline constexpr const char* kLinkFloorScript =
    "var CI=%ld,LI=%ld,NI=%ld;try{app.beginUndoGroup('Vortan: Link Floor');var pr=app.project,c=null;for(var "
    "k=1;k<=pr.numItems;k++){var it=pr.item(k);if((it instanceof "
    "CompItem)&&it.id===CI){c=it;break;}}if(c&&LI>=1&&LI<=c.numLayers&&NI>=1&&NI<=c.numLayers){var "
    "fx=c.layer(LI).property('ADBE Effect Parade');if(fx){var fp=null;for(var "
    "e=1;e<=fx.numProperties;e++){if(fx.property(e).matchName==='VTSM Vortan'){fp=fx.property(e);break;}}if(fp){var "
    "pk=fp.property('Floor Null');if(pk){pk.setValue(NI);}}}}}catch(e){}try{app.endUndoGroup();}catch(e){}";

// Creates, places and links the Null; nothing without the AEGP plug-in id or
// the host's suites.
void createFloorNull(PF_InData* in);

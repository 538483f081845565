// The render effect's fit buttons: Fit Density, Fit Temperature and Fit
// Flame set a pair of Reference controls from the instance's loaded volume;
// Fit Source Range sets the scatter source range in percent. Each looks the
// layer's volume up under g_renderEffectMutex (nothing is loaded or made)
// and fits while holding it, so no render changes the volume meanwhile.
#pragma once

#include <nmb_host/effect_api.h>

#include <cstdint>

// A fit button of Reference ranges (37, 40, 43): true for those indices.
bool isReferenceFitButton(int32_t index);

// Fits the button's field and, when its maximum is above 0, stores minimum
// and maximum into the button's Reference controls, raises the nonce and
// forces a re-render. Without a layer id, a loaded volume or a usable fit the
// controls keep their values and only the UI is refreshed.
void fitReferenceRange(const PF_InData* in, PF_OutData* out, PF_ParamDef* params[], int32_t button);

// The scatter source range of a temperature fit, in percent of the
// reference range: the top G is referenceMax when above 0.0001, else the
// volume's stored reference maximum when above 0.0001, else 100; the bottom H
// is referenceMin when it lies in (0, G), else 0.
void temperatureSourceRange(float fittedMin, float fittedMax, double referenceMax, double referenceMin,
                            float storedReferenceMax, double& lo, double& hi);
// Holds a source range to what the controls take: lo in 0..399.9, hi in
// lo + 0.1..400.
void clampSourceRange(double& lo, double& hi);

// "Fit Source Range" (118): from the flame (percent of 0..1) when the fire
// follows the flame, the scatter source is not Temperature and the volume
// has flame, else from the temperature; stores Source Range Min and Max (%),
// switches Use Fire's Range off, raises the nonce and forces a re-render.
// Without a fit only the UI is refreshed.
void fitSourceRange(const PF_InData* in, PF_OutData* out, PF_ParamDef* params[]);

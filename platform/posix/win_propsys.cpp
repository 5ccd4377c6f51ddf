/*
 * Frees the string a VT_LPWSTR variant owns with CoTaskMemFree, then resets the variant through
 * PropVariantInit.
 */
#include "platform/win_propsys.h"

#include "platform/win_combaseapi.h"

HRESULT PropVariantClear(PROPVARIANT* value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    if (value->vt == VT_LPWSTR) {
        CoTaskMemFree(value->pwszVal);
    }
    PropVariantInit(value);
    return S_OK;
}

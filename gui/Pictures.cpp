/*
 * Scales XPM drawings in memory to the sizes wanted and packs them into bundles, from which
 * wxWidgets picks the size that suits the display.
 */
#include "Pictures.h"

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/vector.h>

#include "korvane.xpm"

wxIconBundle ProgramIcons()
{
    const wxImage drawn = wxBitmap(korvane_xpm).ConvertToImage();
    wxIconBundle icons;
    for (int size : {16, 32, 48, 64, 128, 256}) {
        // Larger by whole pixels stays sharp; smaller, the pixels are averaged.
        const wxImageResizeQuality quality =
            size < drawn.GetWidth() ? wxIMAGE_QUALITY_BOX_AVERAGE : wxIMAGE_QUALITY_NEAREST;
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap(drawn.Scale(size, size, quality)));
        icons.AddIcon(icon);
    }
    return icons;
}

wxBitmapBundle Scaled(const char* const* xpm)
{
    const wxImage drawn = wxBitmap(xpm).ConvertToImage();
    wxVector<wxBitmap> sizes;
    // Factor 1 gives the bundle its size at normal scale: a 16 by 16 drawing yields bitmaps of 16,
    // 32 and 48 pixels.
    for (int factor : {1, 2, 3})
        sizes.push_back(wxBitmap(
            drawn.Scale(drawn.GetWidth() * factor, drawn.GetHeight() * factor, wxIMAGE_QUALITY_NEAREST)));
    return wxBitmapBundle::FromBitmaps(sizes);
}

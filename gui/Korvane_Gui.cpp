/*
 * Builds the main window and routes its events, with none of the program's behaviour in it. The
 * constructor makes the controls from top to bottom, hangs them in nested sizers, fits and centres
 * the frame, and last binds the events to virtual methods, so that a derived window acts by
 * overriding them. Labels and tips go through _() while the controls are made, so the language
 * must be set up before the window is constructed. The destructor takes the same bindings off
 * again.
 */
#include "Korvane_Gui.h"

#include <wx/bitmap.h>
#include <wx/sizer.h>

#include "Pictures.h"
#include "folder.xpm"

Korvane_Gui::Korvane_Gui(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                         const wxSize& size, long style)
    : wxFrame(parent, id, title, pos, size, style, "frame")
{
    SetSizeHints(wxDefaultSize, wxDefaultSize);

    // The rows of the window from top to bottom. Only a row added with proportion 1 grows with the
    // window's height, here the one with the list and the log; the others keep the height their
    // controls need.
    wxBoxSizer* mainSizer = new wxBoxSizer(wxVERTICAL);

    wxGridSizer* optionGrid = new wxGridSizer(1, 1, 0, 0);
    m_chkRelativeOutput = new wxCheckBox(this, wxID_ANY, _("Relative &Output Folder and File"),
                                         wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "check");
    // Setting a box in code sends no wxEVT_CHECKBOX, so the state that goes with the tick, the
    // folder button and field switched off, is set by hand below. Changing this default means
    // changing those two Enable calls as well.
    m_chkRelativeOutput->SetValue(true);
    m_chkRelativeOutput->SetToolTip(
        _("Writes each repaired file into the folder of its original."));
    optionGrid->Add(m_chkRelativeOutput, 0, wxLEFT | wxTOP, 5);
    mainSizer->Add(optionGrid, 0, wxEXPAND, 0);

    wxBoxSizer* pathSizer = new wxBoxSizer(wxHORIZONTAL);
    m_btnOutputPath = new wxBitmapButton(this, 1000, Scaled(folder_xpm), wxDefaultPosition, wxSize(32, 32), 0,
                                         wxDefaultValidator, "button");
    m_btnOutputPath->Enable(false);
    m_btnOutputPath->SetToolTip(_("Output file folder"));
    // Expanding across the row's height already centres the button.
    pathSizer->Add(m_btnOutputPath, 0, wxEXPAND | wxALL, 2);
    // Return in the field is the field's own (see OnOutputPathEnter), not the default button's.
    m_txtOutputPath = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                     wxTE_PROCESS_ENTER, wxDefaultValidator, "text");
    m_txtOutputPath->Enable(false);
    m_txtOutputPath->SetToolTip(_("Output file folder"));
    pathSizer->Add(m_txtOutputPath, 1, wxALIGN_CENTER | wxALL, 5);
    m_btnAbout = new wxButton(this, 1001, _("A&bout"), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                              "button");
    // The text before it takes the spare width, so the button sits at the right.
    pathSizer->Add(m_btnAbout, 0, wxALL, 5);
    mainSizer->Add(pathSizer, 0, wxEXPAND, 5);

    wxBoxSizer* labelSizer = new wxBoxSizer(wxHORIZONTAL);
    m_lblSourceFiles = new wxStaticText(this, wxID_ANY, _("Source Files"), wxDefaultPosition, wxDefaultSize, 0,
                                        "staticText");
    m_lblSourceFiles->Wrap(-1);
    // Both labels have proportion 1, like the list and the log below, so each stands over its own
    // column: 600 pixels are split into 300 and 300, and the left label is inset by 5 as the list
    // is.
    labelSizer->Add(m_lblSourceFiles, 1, wxLEFT, 5);
    m_lblLogWindow = new wxStaticText(this, wxID_ANY, _("Log Window"), wxDefaultPosition, wxDefaultSize, 0,
                                      "staticText");
    m_lblLogWindow->Wrap(-1);
    labelSizer->Add(m_lblLogWindow, 1, 0, 5);
    mainSizer->Add(labelSizer, 0, wxEXPAND, 5);

    wxBoxSizer* listSizer = new wxBoxSizer(wxHORIZONTAL);
    // Starts empty, as no choices are passed. With wxLB_MULTIPLE several rows can be selected at
    // once, so the selection is read with GetSelections; GetSelection is for single-choice lists.
    m_lstFiles = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr,
                               wxLB_MULTIPLE | wxLB_NEEDED_SB | wxLB_HSCROLL, wxDefaultValidator, "listBox");
    listSizer->Add(m_lstFiles, 1, wxEXPAND | wxLEFT, 5);
    // The greeting ends in a line break, so text appended later starts on a line of its own.
    m_txtLog = new wxTextCtrl(this, wxID_ANY,
                              _("Korvane - AVI Video Repair and Preview utility\n"
                                "Copyright (C) 2026 the Korvane developers\n"
                                "Add or drop AVI files on the list, then press Fix or Check Errors.\n"),
                              wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE, wxDefaultValidator, "text");
    listSizer->Add(m_txtLog, 1, wxEXPAND | wxRIGHT, 5);
    mainSizer->Add(listSizer, 1, wxEXPAND, 5);

    // The range is 100, so the value works as a percentage. Width -1 leaves the width to the
    // sizer, which stretches the bar across the window; the height stays 35.
    m_gauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(-1, 35), wxGA_HORIZONTAL,
                          wxDefaultValidator, "gauge");
    m_gauge->SetValue(0);
    mainSizer->Add(m_gauge, 0, wxEXPAND | wxALL, 5);

    wxBoxSizer* bottomSizer = new wxBoxSizer(wxHORIZONTAL);
    // Two rows of four cells, filled row by row in the order of the calls: Add, Remove, Clear and
    // Preferences above, Fix, Strip, Check and Stop below. All cells take the size of the largest
    // button, so one long translated label widens all four columns.
    wxGridSizer* buttonGrid = new wxGridSizer(2, 4, 0, 0);
    auto addButton = [this, buttonGrid](wxWindowID buttonId, const wxString& label) {
        wxButton* button =
            new wxButton(this, buttonId, label, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
        buttonGrid->Add(button, 1, wxEXPAND | wxALL, 1);
        return button;
    };
    m_btnAdd = addButton(1002, _("&Add Files"));
    m_btnRemove = addButton(1003, _("&Remove Files"));
    m_btnClear = addButton(1004, _("C&lear List"));
    m_btnPreferences = addButton(1001, _("&Preferences"));
    m_btnFix = addButton(1005, _("&Fix"));
    m_btnStrip = addButton(1006, _("&Strip Index"));
    m_btnStrip->SetToolTip(_("Removes the index from each file in place; most video players then cannot seek "
                             "in the file."));
    m_btnCheck = addButton(1007, _("&Check Errors"));
    m_btnStop = addButton(1008, _("S&top"));
    bottomSizer->Add(buttonGrid, 0, wxEXPAND, 5);

    wxBoxSizer* repairSizer = new wxBoxSizer(wxVERTICAL);
    m_chkCutOutBadParts = new wxCheckBox(this, wxID_ANY, _("Cut Out Ba&d Parts"), wxDefaultPosition,
                                         wxDefaultSize, 0, wxDefaultValidator, "check");
    m_chkCutOutBadParts->SetValue(true);
    m_chkCutOutBadParts->SetToolTip(
        _("This option removes corrupt frames from the file instead of leaving them inside the video."));
    repairSizer->Add(m_chkCutOutBadParts, 0, wxTOP | wxBOTTOM, 2);
    m_chkKeepOriginal = new wxCheckBox(this, wxID_ANY, _("&Keep Original File"), wxDefaultPosition, wxDefaultSize,
                                       0, wxDefaultValidator, "check");
    m_chkKeepOriginal->SetValue(true);
    m_chkKeepOriginal->SetToolTip(_("Keeps the original file untouched and writes the repaired file separately. "
                                    "Untick it to repair the original file in place (not recommended for "
                                    "files still being downloaded)."));
    repairSizer->Add(m_chkKeepOriginal, 0, wxTOP | wxBOTTOM, 1);
    m_chkRecoverKeyFrames = new wxCheckBox(this, wxID_ANY, _("Reco&ver From Key Frames"), wxDefaultPosition,
                                           wxDefaultSize, 0, wxDefaultValidator, "check");
    // No SetValue here: a check box starts unticked, so this option is off at first, unlike the
    // two above it.
    m_chkRecoverKeyFrames->SetToolTip(
        _("This option removes potentially corrupted frames after a broken section until the next "
          "key frame. It's good for previewing but not recommended for repair operations."));
    repairSizer->Add(m_chkRecoverKeyFrames, 0, wxTOP, 2);
    bottomSizer->Add(repairSizer, 0, wxEXPAND | wxLEFT, 5);

    // For files whose header is lost: a sound file made the same way lends its
    // header list. Beside the boxes, so the list keeps its height.
    wxBoxSizer* referenceSizer = new wxBoxSizer(wxVERTICAL);
    m_lblReference = new wxStaticText(this, wxID_ANY, _("Reference file"), wxDefaultPosition, wxDefaultSize, 0,
                                      "staticText");
    referenceSizer->Add(m_lblReference, 0, wxLEFT | wxTOP, 2);
    wxBoxSizer* referenceRow = new wxBoxSizer(wxHORIZONTAL);
    m_btnReference = new wxBitmapButton(this, wxID_ANY, Scaled(folder_xpm), wxDefaultPosition, wxSize(32, 32), 0,
                                        wxDefaultValidator, "button");
    m_btnReference->SetToolTip(_("Choose the reference file"));
    referenceRow->Add(m_btnReference, 0, wxEXPAND | wxALL, 2);
    m_txtReference = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(120, -1), 0,
                                    wxDefaultValidator, "text");
    m_txtReference->SetToolTip(_("A sound AVI file made the same way (same camera, program or settings): its "
                                 "header list repairs the files whose header is lost. Empty: such a header is "
                                 "built from what their frames say."));
    referenceRow->Add(m_txtReference, 1, wxALIGN_CENTER | wxALL, 2);
    referenceSizer->Add(referenceRow, 0, wxEXPAND, 0);
    // The one part of this row with proportion 1: spare width goes to the reference field, while
    // the buttons and boxes keep theirs. Without wxEXPAND it keeps its own height and stays at the
    // top of the row.
    bottomSizer->Add(referenceSizer, 1, wxLEFT, 10);
    mainSizer->Add(bottomSizer, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);

    // Which file of a job is in work, and how the job ended.
    m_statusBar = CreateStatusBar(1, wxSTB_SIZEGRIP | wxSTB_ELLIPSIZE_MIDDLE | wxFULL_REPAINT_ON_RESIZE, wxID_ANY,
                                  "statusBar");

    // From here the frame owns the main sizer, and that one the nested sizers, so none is deleted
    // by hand. Fit comes after the controls and the status bar are made, because it measures what
    // is there; Centre comes after Fit, because it needs the final size.
    SetSizer(mainSizer);
    Layout();
    mainSizer->Fit(this);
    Centre(wxBOTH);

    // The pointers name virtual methods, so a call reaches the override in the derived class.
    // Binding on the control itself rather than on the frame limits each handler to the events of
    // that one control.
    Bind(wxEVT_CLOSE_WINDOW, &Korvane_Gui::KorvaneClose, this);
    m_chkRelativeOutput->Bind(wxEVT_CHECKBOX, &Korvane_Gui::OnCheck_RelativeOutputFile, this);
    m_btnOutputPath->Bind(wxEVT_BUTTON, &Korvane_Gui::OnPathClick, this);
    // Sent only because the field was made with wxTE_PROCESS_ENTER.
    m_txtOutputPath->Bind(wxEVT_TEXT_ENTER, &Korvane_Gui::OnOutputPathEnter, this);
    m_btnReference->Bind(wxEVT_BUTTON, &Korvane_Gui::OnReferenceClick, this);
    m_btnAbout->Bind(wxEVT_BUTTON, &Korvane_Gui::OnAboutClick, this);
    m_btnAdd->Bind(wxEVT_BUTTON, &Korvane_Gui::OnAddClick, this);
    m_btnRemove->Bind(wxEVT_BUTTON, &Korvane_Gui::OnRemoveClick, this);
    // Key events do not travel up to the parent window, so this one has to be bound on the list
    // itself.
    m_lstFiles->Bind(wxEVT_KEY_DOWN, &Korvane_Gui::OnFilesKeyDown, this);
    m_btnClear->Bind(wxEVT_BUTTON, &Korvane_Gui::OnClearClick, this);
    m_btnPreferences->Bind(wxEVT_BUTTON, &Korvane_Gui::OnPreferencesClick, this);
    m_btnFix->Bind(wxEVT_BUTTON, &Korvane_Gui::OnFixClick, this);
    m_btnStrip->Bind(wxEVT_BUTTON, &Korvane_Gui::OnStripClick, this);
    m_btnCheck->Bind(wxEVT_BUTTON, &Korvane_Gui::OnCheckClick, this);
    m_btnStop->Bind(wxEVT_BUTTON, &Korvane_Gui::OnStopClick, this);
    m_chkKeepOriginal->Bind(wxEVT_CHECKBOX, &Korvane_Gui::OnCheck_KeepOriginal, this);
}

// The derived part is already gone when this runs, but the controls still exist, as the wxWidgets
// base class deletes the child windows later, so their pointers can be used. Each Unbind must name
// the same event, method and object as its Bind, or it finds nothing to remove; a binding added
// above needs its line here.
Korvane_Gui::~Korvane_Gui()
{
    Unbind(wxEVT_CLOSE_WINDOW, &Korvane_Gui::KorvaneClose, this);
    m_chkRelativeOutput->Unbind(wxEVT_CHECKBOX, &Korvane_Gui::OnCheck_RelativeOutputFile, this);
    m_btnOutputPath->Unbind(wxEVT_BUTTON, &Korvane_Gui::OnPathClick, this);
    m_txtOutputPath->Unbind(wxEVT_TEXT_ENTER, &Korvane_Gui::OnOutputPathEnter, this);
    m_btnReference->Unbind(wxEVT_BUTTON, &Korvane_Gui::OnReferenceClick, this);
    m_btnAbout->Unbind(wxEVT_BUTTON, &Korvane_Gui::OnAboutClick, this);
    m_btnAdd->Unbind(wxEVT_BUTTON, &Korvane_Gui::OnAddClick, this);
    m_btnRemove->Unbind(wxEVT_BUTTON, &Korvane_Gui::OnRemoveClick, this);
    m_lstFiles->Unbind(wxEVT_KEY_DOWN, &Korvane_Gui::OnFilesKeyDown, this);
    m_btnClear->Unbind(wxEVT_BUTTON, &Korvane_Gui::OnClearClick, this);
    m_btnPreferences->Unbind(wxEVT_BUTTON, &Korvane_Gui::OnPreferencesClick, this);
    m_btnFix->Unbind(wxEVT_BUTTON, &Korvane_Gui::OnFixClick, this);
    m_btnStrip->Unbind(wxEVT_BUTTON, &Korvane_Gui::OnStripClick, this);
    m_btnCheck->Unbind(wxEVT_BUTTON, &Korvane_Gui::OnCheckClick, this);
    m_btnStop->Unbind(wxEVT_BUTTON, &Korvane_Gui::OnStopClick, this);
    m_chkKeepOriginal->Unbind(wxEVT_CHECKBOX, &Korvane_Gui::OnCheck_KeepOriginal, this);
}

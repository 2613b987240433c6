rule Unsigned_Binary_In_Temp_Folder
{
    meta:
        description = "Small PE file carrying a path of a temporary folder"
        severity = "low"
    strings:
        $temp = "\\AppData\\Local\\Temp\\" wide ascii nocase
    condition:
        uint16(0) == 0x5A4D and filesize < 2MB and $temp
}

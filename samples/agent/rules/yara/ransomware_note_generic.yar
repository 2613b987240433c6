rule Ransomware_Note_Generic
{
    meta:
        description = "Text typical of ransom notes left beside encrypted files"
        severity = "critical"
    strings:
        $a = "your files have been encrypted" nocase
        $b = "bitcoin" nocase
        $c = "decryption key" nocase
    condition:
        filesize < 64KB and 2 of them
}

